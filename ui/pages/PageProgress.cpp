#include "ui/pages/PageProgress.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "product/ClientUtils.h"
#include "product/PostInstallConfig.h"
#include "product/ProductInstaller.h"
#include "product/ServerConnection.h"
#include "resources/StringTable.h"
#include "ui/InstallOmbraDlg.h"
#include "worker/InstallSteps.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace ui {

CPageProgress::CPageProgress(CInstallOmbraApp& app)
    : m_app(app), m_pFields(std::make_shared<CProgressFields>()) {}

CPageProgress::~CPageProgress() {
    // The couplers detach from the connection before it goes.
    m_pDefsCoupler.reset();
    m_pScanCoupler.reset();
    m_pConnection.reset();
}

bool CPageProgress::BuildTemplate() {
    auto* heading = AddControl(
        IDC_HEADING, new QLabel("We're now installing Ombra on your computer."), 40, 92, 595, 34);
    heading->setWordWrap(true);
    const char* rows[kStepRows] = {"Preparing computer",         "Getting needed files",
                                   "Getting latest Ombra",       "Installing Ombra",
                                   "Getting latest definitions", "Performing first scan"};
    const char* states[kStepRows] = {"Done", "In progress", "", "", "", ""};
    for (int i = 0; i < kStepRows; ++i) {
        AddControl(IDC_STEP_FIRST + i, new QLabel(rows[i]), 70, 144 + 32 * i, 330, 30);
        AddControl(IDC_STEP_STATUS_FIRST + i, new QLabel(states[i]), 420, 144 + 32 * i, 215, 30);
    }
    m_staticStatus =
        AddControl(IDC_STATUS, new QLabel("Starting installation..."), 40, 350, 595, 28);
    m_progress = AddControl(IDC_PROGRESS, new QProgressBar, 40, 384, 595, 18);
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    // The hidden default button: Enter does nothing here.
    auto* hidden = AddControl(IDOK, new QPushButton, 0, 0, 1, 1);
    hidden->hide();
    SetDefaultButton(hidden);
    return true;
}

bool CPageProgress::OnInitDialog() {
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_HEADING)->setFont(TitleFont());
    for (int i = 0; i < kStepRows; ++i) {
        GetDlgItem(IDC_STEP_FIRST + i)->setFont(i == 1 ? TitleFont() : TextFont());
        GetDlgItem(IDC_STEP_STATUS_FIRST + i)->setFont(i == 1 ? TitleFont() : TextFont());
    }
    GetDlgItem(IDC_STATUS)->setFont(TextFont());
    setWindowTitle("PageProgress");
    return true;
}

CServerConnectionInstance* CPageProgress::EnsureConnection() {
    if (!m_pConnection) {
        m_pConnection = std::make_unique<CServerConnectionInstance>();
    }
    return m_pConnection.get();
}

bool CPageProgress::EnableSentryNet(bool enable) {
    return product::CPostInstallConfig(m_app).EnableSentryNet(enable);
}

void CPageProgress::OnShowWindow(bool show, int status) {
    TStackedPage::OnShowWindow(show, status);
}

bool CPageProgress::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return TStackedPage::OnMessage(message, wParam, lParam);
}

void CPageProgress::OnTimer(unsigned) {}

void CPageProgress::ThreatDefMergeCB(int32_t, int32_t, int32_t, int32_t) {}

void CPageProgress::ScanProgressStateCB(int32_t, bool) {}

} // namespace ui
