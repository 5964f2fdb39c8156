/*
 * Runs the update-check page. Showing it resets the state, puts string 312 in the status label,
 * starts a one-second animation timer and starts a worker at step 6 that reports back through the
 * page's handle. Worker messages drive the state. The started message keeps state 0; the
 * progressed message switches to state 1, which lets each tick cycle the label through strings 313
 * to 315. The actions message clears m_bChecking and passes the result to OnUmCuDownloadComplete.
 * That method either shows the welcome page in this process or sets the app's relaunch flags and
 * ends the wizard with IDOK.
 */
#include "ui/pages/PageCheckForUpdates.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "resources/StringTable.h"
#include "ui/DialogServices.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/StepOwner.h"
#include "worker/InstallSteps.h"

#include <QLabel>

namespace ui {

namespace {

// Subsystem tag passed to LogMessage for this page's entries.
constexpr const char* kSystem = "KVMetric";

} // namespace

CCheckForUpdates::CCheckForUpdates(CInstallOmbraApp& app) : m_app(app) {}

bool CCheckForUpdates::BuildTemplate() {
    // The label is created with placeholder text; OnShowWindow replaces it with string 312 each
    // time the page is shown.
    auto* status = AddControl(IDC_STATUS, new QLabel("Static"), 40, 240, 595, 40);
    status->setAlignment(Qt::AlignCenter);
    status->setWordWrap(true);
    SetTitleControls(IDC_STATUS);
    return true;
}

bool CCheckForUpdates::OnInitDialog() {
    setWindowTitle("PageCheckForUpdates");
    return TStackedPage::OnInitDialog();
}

void CCheckForUpdates::OnShowWindow(bool show, int status) {
    // 1.
    TStackedPage::OnShowWindow(show, status);
    // Hiding the page only runs the base handling; no worker or timer is started.
    if (!show) {
        return;
    }
    // 2. to 5.
    LogMessage(LOG_LEVEL_TRACE, kSystem, "CCheckForUpdates::OnShowWindow",
               "Preparing to check for installer updates");
    // State 0 keeps AnimationTick from changing the text until the worker reports progress.
    m_nCheckState = 0;
    SetDlgItemText(IDC_STATUS, resources::String(312));
    m_nTimerId = SetTimer(kAnimationTimer, 1000);

    // 6. The worker reports to this page through its handle only.
    auto worker =
        CInstallSteps::Create(m_app, std::make_shared<CPageStepOwner>(Handle()), /*step=*/6);
    // Held weakly, so the page does not keep the worker alive.
    m_pWorker = worker;
    // Set before Resume, so OnOK already refuses to leave by the time the worker can run.
    m_bChecking = true;
    worker->Resume();
}

void CCheckForUpdates::OnOK() {
    if (m_bChecking) {
        LogMessage(LOG_LEVEL_VERBOSE, kSystem, "CCheckForUpdates::OnOK",
                   "The check for a newer setup is still running.");
        return;
    }
    ShowWelcomePage();
}

void CCheckForUpdates::ShowWelcomePage() {
    if (TStackedDialog* host = Host()) {
        host->ShowPage(IDD_WELCOME);
    }
}

void CCheckForUpdates::OnCancel() {
    OnOK();
}

void CCheckForUpdates::OnTimer(unsigned /*timerId*/) {
    AnimationTick();
}

bool CCheckForUpdates::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case WM_STEP_STARTED:
        m_nCheckState = 0;
        AnimationTick();
        return true;
    case WM_STEP_PROGRESSED:
        m_nCheckState = 1;
        AnimationTick();
        return true;
    case WM_STEP_ACTIONS:
        m_bChecking = false;
        // wParam carries the worker's result: nonzero means a newer setup was downloaded.
        OnUmCuDownloadComplete(wParam != 0);
        return true;
    default:
        return TStackedPage::OnMessage(message, wParam, lParam);
    }
}

void CCheckForUpdates::AnimationTick() {
    // Only state 1 animates. For example, with m_nAnimationStep 4 the label shows string 313 + 4 %
    // 3 = 314.
    if (m_nCheckState != 1) {
        return;
    }
    ++m_nAnimationStep;
    // Hidden and shown again, so the transparent text repaints cleanly.
    ShowDlgItem(IDC_STATUS, false);
    SetDlgItemText(IDC_STATUS,
                   resources::String(313 + static_cast<unsigned>(m_nAnimationStep % 3)));
    ShowDlgItem(IDC_STATUS, true);
}

void CCheckForUpdates::OnUmCuDownloadComplete(bool downloaded) {
    if (!downloaded) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CCheckForUpdates::OnUmCuDownloadComplete",
                   "No updates found");
        // The rights an install needs come from the privileged helper, which
        // is asked for here, once for the whole run.
        const bool rightsSuffice =
            !m_app.IsWindowsVistaOrLater() || !m_app.m_bRequiresElevation || m_app.ObtainRights();
        if (!rightsSuffice) {
            m_app.FailForLackOfRights();
            if (TStackedDialog* host = Host()) {
                host->EndDialog(IDCANCEL);
            }
            return;
        }
        // With rights in hand and neither a relaunch nor update mode pending, the run goes on to
        // the welcome page here; otherwise it falls through to the relaunch path.
        if (!m_app.m_bRelaunchAtExit && !m_app.m_bUpdate) {
            ShowWelcomePage();
            return;
        }
    }
    // A newer setup, or this one again on the page it needs: the program
    // starts it at exit, as the user.
    m_app.m_bRelaunchAtExit = true;
    // Reached when a setup was downloaded, or when a relaunch or update run has the rights it
    // needs.
    m_app.m_bSkipCheck = true;
    if (TStackedDialog* host = Host()) {
        host->EndDialog(IDOK);
    }
}

} // namespace ui
