/*
 * Runs the wizard without a person. CQuietOutput writes lines and, on a terminal only, a one-line
 * progress bar that the next line clears. CQuietDialogServices answers questions with No and
 * messages with OK, and declines folder choosers, links and printing. CQuietDriver learns of each
 * page activation through the dialog's observer and acts on the page once the switch is complete,
 * pressing buttons or sending commands, and it records the outcome. A 50 ms timer, the pages'
 * progress bars and an event filter on the pages make it echo status text as it changes. End
 * records an exit code and closes the dialog.
 */
#include "ui/QuietDriver.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "platform/StartingUser.h"
#include "resources/StringTable.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageFinish.h"
#include "ui/pages/PageRequirements.h"
#include "ui/pages/PageWelcome.h"
#include "ui/pages/PageWinnow.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace ui {

namespace {

// Log subsystem and context for the driver's messages.
constexpr const char* kSystem = "InstallOmbra";
constexpr const char* kContext = "CQuietDriver";

// The controls the driver follows or presses on pages it only knows by id.
constexpr int kProgressBar = 1053;
constexpr int kProgressStatus = 1054;
constexpr int kRestartLater = 1061;
constexpr int kFinishContinue = 1077;

// Bar width in characters: a full bar is "[", 40 marks, then "] 100%".
constexpr int kBarWidth = 40;
// Status poll interval; Watch runs at least this often while the driver exists.
constexpr int kWatchMs = 50;

} // namespace

// ---- Output ----

CQuietOutput::CQuietOutput(std::FILE* out, bool terminal) : m_out(out), m_bTerminal(terminal) {}

// A single shared output on standard output. The bar is drawn only when stdout is a terminal, so
// redirected output gets plain lines only.
CQuietOutput& CQuietOutput::Stdout() {
    static CQuietOutput output(stdout, ::isatty(STDOUT_FILENO) == 1);
    return output;
}

void CQuietOutput::EndBar() {
    if (m_bBarShown) {
        // "[" + the bar + "] 100%": blanks over all of it, back to the start.
        const std::string blank = "\r" + std::string(kBarWidth + 7, ' ') + "\r";
        std::fputs(blank.c_str(), m_out);
        m_bBarShown = false;
        m_nLastPercent = -1;
    }
}

void CQuietOutput::Line(const std::string& text) {
    // The bar is cleared first, so the line does not start after the bar's characters.
    EndBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void CQuietOutput::Bar(int value, int minimum, int maximum) {
    // No bar is drawn off a terminal, where carriage returns would leave clutter, nor for an empty
    // or inverted range, which would divide by zero.
    if (!m_bTerminal || maximum <= minimum) {
        return;
    }
    const long long span = static_cast<long long>(maximum) - minimum;
    // Computed in long long so that maximum minus minimum cannot overflow; value is clamped into
    // the range. Example: value 30 in 10..60 gives done 20 and span 50, so percent is 40 and
    // filled is 16 marks.
    const long long done = std::clamp<long long>(static_cast<long long>(value) - minimum, 0, span);
    const int percent = static_cast<int>(done * 100 / span);
    // The bar is redrawn only when the whole percent changes, so many small steps write at most
    // once per percent.
    if (m_bBarShown && percent == m_nLastPercent) {
        return;
    }
    const int filled = static_cast<int>(done * kBarWidth / span);
    std::string bar = "\r[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    bar += "] " + std::to_string(percent) + "%";
    std::fputs(bar.c_str(), m_out);
    std::fflush(m_out);
    m_bBarShown = true;
    m_nLastPercent = percent;
}

// ---- Dialogs ----

int CQuietDialogServices::MessageBox(QWidget* /*owner*/, const std::string& text,
                                     MessageBoxKind kind, MessageBoxIcon /*icon*/) {
    // No is the default button of every question the wizard asks.
    const bool question = kind == MessageBoxKind::YesNo;
    // Every YesNo box is answered No; any other kind is acknowledged with OK. The text goes both
    // to the output and to the log.
    m_out.Line((question ? "Question (answered No): " : "Message: ") + PlainText(text));
    LogMessage(LOG_LEVEL_TRACE, kSystem, "CQuietDialogServices::MessageBox",
               "Unattended: %s \"%s\"", question ? "answered No to" : "acknowledged", text.c_str());
    return question ? IDNO : IDOK;
}

std::optional<std::string> CQuietDialogServices::ChooseFolder(QWidget* /*owner*/,
                                                              const std::string& /*title*/,
                                                              const std::string& /*start*/) {
    return std::nullopt;
}

bool CQuietDialogServices::OpenUrl(const std::string& url) {
    LogMessage(LOG_LEVEL_TRACE, kSystem, "CQuietDialogServices::OpenUrl",
               "Unattended: not opening %s", url.c_str());
    // Returns false: no link is opened without a person.
    return false;
}

void CQuietDialogServices::PrintDocument(QWidget* /*owner*/, QTextDocument& /*document*/) {}

// ---- Driver ----

CQuietDriver::CQuietDriver(CInstallOmbraDlg& dialog, CInstallOmbraApp& app, CQuietOutput& out)
    : m_dialog(dialog), m_app(app), m_out(out), m_outcome(dialog, app) {
    // Screenshots are taken only when the variable names a non-empty folder.
    if (const char* folder = std::getenv(kScreenshotsVariable); folder && folder[0] != '\0') {
        m_strShotsFolder = folder;
        // A relaunched run goes on with the numbers of the run before it.
        std::error_code error;
        // Numbering continues from the highest leading "NN-" found: with 03-Welcome.png and
        // 07-Finish.png present, the next picture is 08. With the error_code overload, a missing
        // folder gives an empty loop instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(m_strShotsFolder, error)) {
            const std::string name = entry.path().filename().string();
            int number = 0;
            if (std::sscanf(name.c_str(), "%d-", &number) == 1) {
                m_nShots = std::max(m_nShots, number);
            }
        }
    }
    m_watch.setInterval(kWatchMs);
    // The timer is a member, and its slot uses this as context, so both stop with the driver.
    connect(&m_watch, &QTimer::timeout, this, [this] { Watch(); });
    m_watch.start();
}

CQuietDriver::~CQuietDriver() = default;

void CQuietDriver::ReportResult(int code) {
    m_out.Line("Result: " + std::to_string(code) + " (" + CRunOutcome::Describe(code) + ")");
}

void CQuietDriver::OnPageChanged(int pageId, bool activated) {
    // Deactivations are ignored; only a page being shown leads to action.
    if (!activated) {
        return;
    }
    // The pages exist from the wizard's start; their bars are followed from
    // the first time they show.
    if (pageId == IDD_PROGRESS) {
        // ConnectBar skips a bar that is already followed, so every activation can call it.
        ConnectBar(pageId, kProgressBar);
    } else if (pageId == IDD_WINNOW) {
        ConnectBar(pageId, CPageWinnow::IDC_PROGRESS);
    }
    // The page switch is still under way here; act once it is complete.
    QTimer::singleShot(0, this, [this, pageId] {
        // Skipped if the wizard has moved to another page before the queued call runs.
        if (m_dialog.ActivePageId() == pageId) {
            Act(pageId);
        }
    });
}

void CQuietDriver::End(int code) {
    // The code is recorded before the dialog ends, so RunQuietDialog can read it after DoModal
    // returns.
    m_outcome.Record(code);
    m_dialog.EndDialog(0);
}

void CQuietDriver::ExpectToLeave(int pageId, const char* what) {
    // An ended wizard is hidden; one that went on shows another page.
    if (m_dialog.isVisible() && m_dialog.ActivePageId() == pageId) {
        m_out.Line(std::string("Cannot continue: ") + what);
        End(CInstallOmbraApp::kQuietFailed);
    }
}

void CQuietDriver::SaveScreenshot(int pageId) {
    if (m_strShotsFolder.empty()) {
        return;
    }
    TStackedPage* page = m_dialog.GetPage(pageId);
    const std::string name = page ? page->windowTitle().toStdString() : std::to_string(pageId);
    char prefix[16];
    // Two-digit running number: the fifth picture of a page titled Welcome is 05-Welcome.png. A
    // page that does not exist is named by its id.
    std::snprintf(prefix, sizeof prefix, "%02d-", ++m_nShots);
    const std::string path = m_strShotsFolder + "/" + prefix + name + ".png";
    // The pictures belong to the person who started the run.
    platform::CUserFileAccess asUser;
    // The folder is created if missing. A failure to create it or to save the grab is only logged,
    // and the run goes on.
    if (!QDir().mkpath(QString::fromStdString(m_strShotsFolder)) ||
        !m_dialog.grab().save(QString::fromStdString(path), "PNG")) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Could not save a picture of page %d to %s.",
                   pageId, path.c_str());
    }
}

void CQuietDriver::Act(int pageId) {
    LogMessage(LOG_LEVEL_VERBOSE, kSystem, kContext, "Unattended: acting on page %d.", pageId);
    // Each page is pictured and observed before the driver presses anything on it.
    SaveScreenshot(pageId);
    m_outcome.Observe(pageId);
    TStackedPage* page = m_dialog.GetPage(pageId);
    switch (pageId) {
    case IDD_CHECK_FOR_UPDATES:
        m_out.Line("Checking for a newer Ombra Setup...");
        break;
    case IDD_UPDATE:
        m_out.Line("An update of Ombra is available: updating now.");
        m_dialog.OK();
        // Checked right after OK: if the dialog is still visible on the same page, the run ends
        // with kQuietFailed.
        ExpectToLeave(pageId, "the update could not be started.");
        break;
    case IDD_WELCOME: {
        std::string folder = m_app.m_strInstallPath;
        // The folder in the page's edit box wins over the app's install path.
        if (auto* edit = page ? page->Item<QLineEdit>(CPageWelcome::IDC_FOLDER) : nullptr) {
            folder = edit->text().toStdString();
        }
        m_out.Line("Install folder: " + folder);
        // "Agree and Continue" accepts the licence agreement.
        SayLicenceAccepted();
        m_dialog.OK();
        ExpectToLeave(pageId, "the install folder was refused.");
        break;
    }
    case IDD_LICENSE:
        SayLicenceAccepted();
        m_dialog.OK();
        ExpectToLeave(pageId, "the licence page did not go on.");
        break;
    case IDD_REQUIREMENTS:
        ActOnRequirements();
        break;
    case IDD_WINNOW:
        // Reset each time the winnow page shows, so Watch answers its removal prompt once per
        // visit.
        m_bRemovalPromptAnswered = false;
        m_out.Line("Looking for programs that conflict with Ombra...");
        break;
    case IDD_PROGRESS:
        // The page's own status lines tell how the installation goes.
        break;
    case IDD_RESTART:
        m_out.Line("A restart is needed. Ombra Setup does not restart the computer by itself: "
                   "restart it when convenient, and the setup continues at the next logon.");
        if (page) {
            page->SendCommand(kRestartLater);
        }
        break;
    case IDD_FINISH:
        m_out.Line(m_app.m_bUpdate ? "Ombra is updated." : "Ombra is installed.");
        if (page) {
            // The sample network is joined only on the command line's word.
            auto* sentryNet = page->Item<QCheckBox>(CPageFinish::IDC_SENTRYNET);
            // A hidden checkbox is left alone, and no SentryNet line is printed.
            if (sentryNet && !sentryNet->isHidden()) {
                sentryNet->setChecked(m_app.m_bSentryNetConsent);
                m_out.Line(m_app.m_bSentryNetConsent
                               ? "SentryNet sample network: joined, file uploads included "
                                 "(/SENTRYNET 1)."
                               : "SentryNet sample network: not joined (/SENTRYNET 1 joins it).");
            }
            // Leaves the finish page through its continue command.
            page->SendCommand(kFinishContinue);
        }
        break;
    case IDD_ERROR:
        ActOnError();
        break;
    default:
        m_out.Line("Page " + std::to_string(pageId) + ".");
        break;
    }
}

void CQuietDriver::SayLicenceAccepted() {
    // Printed at most once per driver, although both the welcome and licence pages call this.
    if (!m_bLicenceAccepted) {
        m_bLicenceAccepted = true;
        m_out.Line("Licence agreement: accepted (unattended mode accepts it).");
    }
}

void CQuietDriver::ActOnRequirements() {
    auto* page = dynamic_cast<CPageRequirements*>(m_dialog.GetPage(IDD_REQUIREMENTS));
    if (!page) {
        return;
    }
    const std::string title = PlainText(page->GetDlgItemText(CPageRequirements::IDC_TITLE));
    const std::string subtitle = PlainText(page->GetDlgItemText(CPageRequirements::IDC_SUBTITLE));
    // The states are checked in order: downgrade first, then incompatible programs; anything else
    // is treated as a missing connection.
    if (m_app.m_bDowngrade) {
        m_out.Line(title + " " + subtitle + " " +
                   PlainText(page->GetDlgItemText(CPageRequirements::IDC_BODY)));
        // "Close", the page's only way out in this state.
        page->SendCommand(CPageRequirements::IDC_CLOSE);
        return;
    }
    if (page->m_bIncompatibleState) {
        std::string programs;
        if (auto* list = page->Item<QListWidget>(CPageRequirements::IDC_PROGRAM_LIST)) {
            // Names are joined with ", ", so items A and B give "A, B".
            for (int i = 0; i < list->count(); ++i) {
                programs += (i > 0 ? ", " : "") + list->item(i)->text().toStdString();
            }
        }
        m_out.Line(title + " " + subtitle + " " + programs);
        m_out.Line("Uninstall these programs, then run Ombra Setup again.");
        // Like the window's close box: the page lets the wizard go at once.
        m_dialog.Cancel();
        return;
    }
    // No internet connection was found: "Continue" tries anyway, as the
    // page offers.
    m_out.Line(title + " " + subtitle + " Continuing anyway.");
    m_dialog.OK();
    ExpectToLeave(IDD_REQUIREMENTS, "the requirements page did not go on.");
}

void CQuietDriver::ActOnError() {
    auto* page = dynamic_cast<CPageError*>(m_dialog.GetPage(IDD_ERROR));
    if (!page) {
        return;
    }
    m_out.Line(PlainText(page->GetDlgItemText(CPageError::IDC_TITLE)) + " " +
               PlainText(page->GetDlgItemText(CPageError::IDC_SUBTITLE)));
    // The page's detail text follows the title line.
    m_out.Line(PlainText(page->Detail()));
    // "Close": on to the restart or finish page when one is due, else the
    // end of the wizard.
    m_dialog.OK();
}

void CQuietDriver::Watch() {
    // Called from the 50 ms timer, from each followed bar's change and from the event filter. Only
    // the progress and winnow pages have status text to echo.
    const int pageId = m_dialog.ActivePageId();
    if (pageId == IDD_PROGRESS) {
        WatchStatus(pageId, kProgressStatus);
    } else if (pageId == IDD_WINNOW) {
        WatchStatus(pageId, CPageWinnow::IDC_STATUS);
        auto* winnow = dynamic_cast<CPageWinnow*>(m_dialog.GetPage(IDD_WINNOW));
        const QWidget* remove = winnow ? winnow->GetDlgItem(CPageWinnow::IDC_REMOVE) : nullptr;
        // The removal prompt is answered only in the kPrompt state with Remove shown, and only
        // once per visit to the page.
        if (winnow && remove && winnow->PageState() == CPageWinnow::kPrompt &&
            !remove->isHidden() && !m_bRemovalPromptAnswered) {
            m_bRemovalPromptAnswered = true;
            std::string programs;
            if (auto* list = winnow->Item<QListWidget>(CPageWinnow::IDC_PRODUCT_LIST)) {
                for (int i = 0; i < list->count(); ++i) {
                    programs += (i > 0 ? ", " : "") + list->item(i)->text().toStdString();
                }
            }
            m_out.Line("Conflicting programs found: " + programs + ". Removing them.");
            // "Remove and Continue".
            m_dialog.OK();
        }
    }
}

void CQuietDriver::WatchStatus(int pageId, int statusId) {
    TStackedPage* page = m_dialog.GetPage(pageId);
    const QWidget* status = page ? page->GetDlgItem(statusId) : nullptr;
    // A missing or hidden status control is skipped.
    if (!status || status->isHidden()) {
        return;
    }
    const std::string text = PlainText(page->GetDlgItemText(statusId));
    // Empty text is not printed, and neither is text equal to the last line printed from either
    // page.
    if (!text.empty() && text != m_strLastStatus) {
        m_strLastStatus = text;
        m_out.Line(text);
    }
}

void CQuietDriver::ConnectBar(int pageId, int barId) {
    TStackedPage* page = m_dialog.GetPage(pageId);
    auto* bar = page ? page->Item<QProgressBar>(barId) : nullptr;
    // insert reports false for a bar seen before, so each bar is connected once, however often its
    // page shows.
    if (!bar || !m_barsFollowed.insert(bar).second) {
        return;
    }
    connect(bar, &QProgressBar::valueChanged, this, [this, pageId, bar](int value) {
        // Changes made while another page is active, or while the bar is hidden, are not drawn.
        if (m_dialog.ActivePageId() == pageId && !bar->isHidden()) {
            // The status line that a download starts with comes first.
            Watch();
            m_out.Bar(value, bar->minimum(), bar->maximum());
        }
    });
    // The page's status changes on its timer and on the worker's messages;
    // it is read right after each of them, not only on the driver's tick.
    page->installEventFilter(this);
}

bool CQuietDriver::eventFilter(QObject* watched, QEvent* event) {
    // Watch is deferred with a zero timer so that it reads the status after the page has handled
    // the event; the event itself is passed on unchanged.
    if (event->type() == QEvent::Timer || event->type() == CPageMessageEvent::EventType()) {
        QTimer::singleShot(0, this, [this] { Watch(); });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ui
