/*
 * Shows the offer to update and coordinates with other running instances through two values under
 * the user's program key: kPromptShown, which is kPromptOpen while a prompt waits and
 * kPromptAnswered once one was answered, and kRemindTime, the end of a snooze. Activation exits at
 * once if a snooze started meanwhile. Otherwise it marks the prompt open and starts a timer that
 * closes this wizard when another instance answers. Ask Me Later stores the snooze and ends the
 * wizard. Update Now clears the reminder, marks the prompt answered, gets administrator rights and
 * moves on to the license page. Every exit except that one sets m_bUpdatePutOff.
 */
#include "ui/pages/PageUpdate.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"

#include <QLabel>
#include <QPointer>

#include <cstdio>

namespace ui {

namespace {

constexpr const char* kSystem = "InstallOmbra";
// The snooze of demo scenario 5, in minutes: short enough to watch it end.
constexpr unsigned kDemoReminderMinutes = 5;

} // namespace

CPageUpdate::CPageUpdate(CInstallOmbraApp& app) : m_app(app) {}

bool CPageUpdate::BuildTemplate() {
    auto* title =
        AddControl(IDC_TITLE, new QLabel("We've improved Ombra for you!"), 40, 100, 595, 34);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    AddControl(IDC_EMPTY, new QLabel, 40, 134, 595, 8);
    m_staticBanner = AddControl(IDC_BANNER, new QLabel, 37, 150, 600, 110);
    m_staticBanner->setAlignment(Qt::AlignCenter);
    auto* text =
        AddControl(IDC_TEXT, new QLabel("This is a free update.  Press \"Update Now\" to start."),
                   40, 280, 595, 34);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_linkMoreInfo = AddControl(
        IDC_MORE_INFO_LINK, new CHyperlink("More information about this update"), 34, 318, 400, 30);
    AddControl(IDC_ASK_LATER, new CTransButton("Ask Me Later"), 335, 462, 140, 44);
    // The button carries IDOK; OnCommand handles only IDC_ASK_LATER itself and passes every other
    // id to the base page.
    m_btnUpdateNow = AddControl(IDOK, new CTransButton("Update Now"), 495, 462, 140, 44);
    SetDefaultButton(m_btnUpdateNow);
    SetTitleControls(IDC_TITLE, IDC_TEXT);
    return true;
}

bool CPageUpdate::OnInitDialog() {
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());

    m_linkMoreInfo->SetURL(resources::String(resources::IDS_UPDATE_INFO_URL));
    m_linkMoreInfo->SetURLPrefix("");

    m_staticBanner->hide();
    m_staticBanner->setPixmap(HeaderPicture(1));
    m_staticBanner->show();

    // Updating needs administrator rights; the shield says that pressing the
    // button will ask for them.
    if (m_app.IsWindowsVistaOrLater() && !m_app.IsProcessElevated()) {
        // The icon size follows the display scale; for example, a scale of 1.5 gives 27 by 27.
        const int side = qRound(18 * Scale());
        m_btnUpdateNow->setIcon(ElevationShieldIcon());
        m_btnUpdateNow->setIconSize(QSize(side, side));
    }

    // Enter and the first keystrokes go to the answer most users give.
    m_btnUpdateNow->setFocus(Qt::OtherFocusReason);
    // With the focus proxy, focus given to the page itself lands on the button.
    setFocusProxy(m_btnUpdateNow);

    setWindowTitle("PageUpdate");
    return true;
}

bool CPageUpdate::OnSetActive() {
    // 1. Another instance snoozed the prompt after this one started: the
    // program ends. The quit is queued so that it reaches the wizard's
    // modal loop, which is not running yet while the first page activates.
    if (m_app.IsUpdateSnoozed()) {
        LogMessage(LOG_LEVEL_VERBOSE, kSystem, "CPageUpdate::OnSetActive",
                   "The update prompt was snoozed meanwhile.  Exiting.");
        m_app.m_bUpdatePutOff = true;
        if (TStackedDialog* host = Host()) {
            QMetaObject::invokeMethod(
                host,
                [host = QPointer<TStackedDialog>(host)] {
                    // The QPointer becomes null if the dialog is destroyed before the queued call
                    // runs, so the call then does nothing.
                    if (host) {
                        host->EndDialog(0);
                    }
                },
                Qt::QueuedConnection);
        }
        return true;
    }

    // 2.
    MarkPromptShown();

    // 3.
    m_nTimerId = SetTimer(kPromptTimer, kPromptTimerMs);

    // 4.
    if (TStackedDialog* host = Host()) {
        // The prompt comes up above other windows.
        host->SetTopmost();
    }
    return true;
}

void CPageUpdate::MarkPromptShown() {
    platform::ISettingsStore& settings = *m_app.Services().settings;
    const std::string key = m_app.ProgramKey();
    // When CreateKey fails, SetDword is not attempted. Either failure is only logged and the
    // prompt still shows, but then the timer finds no open mark and closes the wizard.
    if (!settings.CreateKey(platform::Hive::User, key) ||
        !settings.SetDword(platform::Hive::User, key, kPromptShown, kPromptOpen)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, "CPageUpdate::MarkPromptShown",
                   "Could not record the update prompt as shown under %s.", key.c_str());
    }
}

bool CPageUpdate::CheckPromptStillOpen() {
    const auto shown =
        m_app.Services().settings->GetDword(platform::Hive::User, m_app.ProgramKey(), kPromptShown);
    // A missing value counts as not open, so a deleted mark also closes the prompt at the next
    // tick.
    return shown && *shown == kPromptOpen;
}

void CPageUpdate::OnTimer(unsigned timerId) {
    if (timerId != kPromptTimer) {
        TStackedPage::OnTimer(timerId);
        return;
    }
    // The check is a poll: another instance ends this one by writing kPromptAnswered.
    if (!CheckPromptStillOpen()) {
        LogMessage(LOG_LEVEL_VERBOSE, kSystem, "CPageUpdate::OnTimer",
                   "The update prompt was answered elsewhere.  Closing.");
        // The wizard is closing; there is nothing left to watch for.
        KillTimer(kPromptTimer);
        m_app.m_bUpdatePutOff = true;
        EndWizard(IDCANCEL);
    }
}

void CPageUpdate::OnCommand(int id) {
    if (id == IDC_ASK_LATER) {
        AskMeLater();
        return;
    }
    TStackedPage::OnCommand(id);
}

void CPageUpdate::OnOK() {
    UpdateNow();
}

void CPageUpdate::OnCancel() {
    KillTimer(m_nTimerId);
    EndWizard(IDCANCEL);
}

std::optional<unsigned> CPageUpdate::ReminderMinutes(const std::string& text, int demo) {
    unsigned minutes = 0;
    // Only a leading unsigned number is read, so "15 min" gives 15; text that does not start with
    // a number gives 0.
    if (std::sscanf(text.c_str(), "%u", &minutes) != 1) {
        minutes = 0;
    }
    // Demo scenario 5 overrides the text, even text that cannot be read.
    if (demo == 5) {
        minutes = kDemoReminderMinutes;
    }
    // A zero interval is refused like unreadable text, so no snooze is stored.
    if (minutes == 0) {
        return std::nullopt;
    }
    return minutes;
}

void CPageUpdate::AskMeLater() {
    static constexpr const char* kContext = "CPageUpdate::AskMeLater";
    // 1.
    KillTimer(m_nTimerId);

    // 2. Only the first answer counts: when another instance answered
    // already, this one leaves its answer alone.
    if (CheckPromptStillOpen()) {
        // This is cleared only when this instance's answer is the one that counts.
        m_app.m_bUpdate = false;
        const std::string text = resources::String(resources::IDS_REMIND_MINUTES);
        const auto minutes = ReminderMinutes(text, m_app.m_nDemo);
        if (!minutes) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "Invalid reminder interval \"%s\"; the update prompt is not snoozed.",
                       text.c_str());
        } else {
            // The minutes become seconds added to now(); for example, 30 minutes stores now() +
            // 1800.
            const int64_t until = m_app.Services().now() + static_cast<int64_t>(*minutes) * 60;
            platform::ISettingsStore& settings = *m_app.Services().settings;
            const std::string key = m_app.ProgramKey();
            if (!settings.CreateKey(platform::Hive::User, key)) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Could not open or create %s.",
                           key.c_str());
            } else if (!settings.SetQword(platform::Hive::User, key, kRemindTime,
                                          static_cast<uint64_t>(until)) ||
                       !settings.SetDword(platform::Hive::User, key, kPromptShown,
                                          kPromptAnswered)) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                           "Could not store the update reminder under %s.", key.c_str());
            }
        }
    }

    // 3.
    m_app.m_bUpdatePutOff = true;
    // The wizard ends as put off even when the snooze could not be stored.
    EndWizard(IDCANCEL);
}

void CPageUpdate::UpdateNow() {
    // 1.
    KillTimer(m_nTimerId);

    // 2.
    if (!CheckPromptStillOpen()) {
        // Answered in another session, which goes on with it.
        m_app.m_bUpdatePutOff = true;
        EndWizard(IDCANCEL);
        return;
    }

    // 3.
    m_app.ClearUpdateReminder();
    // A failed write is only logged; the update still goes on.
    if (!m_app.Services().settings->SetDword(platform::Hive::User, m_app.ProgramKey(), kPromptShown,
                                             kPromptAnswered)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, "CPageUpdate::UpdateNow",
                   "Could not record the answer to the update prompt.");
    }

    // 4. The update needs administrator rights: this run's privileged helper
    // brings them, and the wizard goes on as the user. Without them the
    // update ends here.
    if (m_app.IsWindowsVistaOrLater() && !m_app.ObtainRights()) {
        m_app.FailForLackOfRights();
        EndWizard(IDCANCEL);
        return;
    }

    // 5.
    if (TStackedDialog* host = Host()) {
        host->ShowPage(IDD_LICENSE);
    }
}

void CPageUpdate::EndWizard(int result) {
    if (TStackedDialog* host = Host()) {
        host->EndDialog(result);
    }
}

} // namespace ui
