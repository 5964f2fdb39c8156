/*
 * Turns the pages a run reaches into the process's exit code. Observe is called with a page id
 * once that page's switch has completed, reads the page's state and passes a code to Record.
 * Record keeps the first failure and prefers a needed restart over a plain success. WizardExitCode
 * falls back on the application's state when no page decided, and PlainText lets a page's detail
 * match a string table entry whatever its line breaks.
 */
#include "ui/RunOutcome.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "resources/StringTable.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageRequirements.h"

namespace ui {

namespace {

constexpr unsigned kGoodNewsTitle = 281;
constexpr unsigned kAnotherInstallDetail = 1137;

} // namespace

std::string PlainText(const std::string& text) {
    // Line breaks become blanks, and a run of blanks one.
    std::string out;
    out.reserve(text.size());
    // Example: "a\r\n  b \n" becomes "a b": the carriage return is dropped, each newline turns
    // into a blank, repeated blanks are skipped and the trailing one is popped. A text that starts
    // with blanks keeps one.
    for (const char c : text) {
        if (c == '\r') {
            continue;
        }
        const char shown = c == '\n' ? ' ' : c;
        if (shown == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out += shown;
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

CRunOutcome::CRunOutcome(CInstallOmbraDlg& dialog, CInstallOmbraApp& app)
    : m_dialog(dialog), m_app(app) {}

bool CRunOutcome::IsFailure(int code) {
    // Anything but the two success codes counts as a failure, including a cancel and any code
    // Describe does not name.
    return code != CInstallOmbraApp::kQuietDone && code != CInstallOmbraApp::kQuietRestartNeeded;
}

std::string CRunOutcome::Describe(int code) {
    switch (code) {
    case CInstallOmbraApp::kQuietDone:
        return "done";
    case CInstallOmbraApp::kQuietRestartNeeded:
        return "done, a restart is needed";
    case CInstallOmbraApp::kUserCancelled:
        return "cancelled";
    case CInstallOmbraApp::kQuietFailed:
        return "failed";
    case CInstallOmbraApp::kQuietAnotherInstall:
        return "another installation is running";
    case CInstallOmbraApp::kQuietDowngrade:
        return "a newer Ombra is installed; not downgrading";
    case CInstallOmbraApp::kQuietIncompatible:
        return "incompatible programs must be removed by a person";
    default:
        return "ended";
    }
}

void CRunOutcome::Record(int code) {
    // A failure is final. A restart already recorded is replaced only by a failure, so done after
    // restart keeps restart, while restart after done replaces it.
    if (m_outcome && IsFailure(*m_outcome)) {
        return;
    }
    if (m_outcome && *m_outcome == CInstallOmbraApp::kQuietRestartNeeded && !IsFailure(code)) {
        return;
    }
    m_outcome = code;
    LogMessage(LOG_LEVEL_TRACE, "InstallOmbra", "CRunOutcome::Record", "Run outcome: %d (%s).",
               code, Describe(code).c_str());
}

void CRunOutcome::Observe(int pageId) {
    switch (pageId) {
    case IDD_RESTART:
        Record(CInstallOmbraApp::kQuietRestartNeeded);
        break;
    case IDD_FINISH:
        Record(CInstallOmbraApp::kQuietDone);
        break;
    case IDD_ERROR:
        // When the page cannot be found, nothing is recorded.
        if (auto* page = dynamic_cast<CPageError*>(m_dialog.GetPage(IDD_ERROR))) {
            if (page->GetDlgItemText(CPageError::IDC_TITLE) == resources::String(kGoodNewsTitle)) {
                Record(CInstallOmbraApp::kQuietDone);
            } else if (PlainText(page->Detail()) ==
                       PlainText(resources::String(kAnotherInstallDetail))) {
                Record(CInstallOmbraApp::kQuietAnotherInstall);
            } else {
                Record(CInstallOmbraApp::kQuietFailed);
            }
        }
        break;
    case IDD_REQUIREMENTS:
        // A downgrade is checked first, so only one of the two requirement outcomes is ever
        // recorded.
        if (m_app.m_bDowngrade) {
            Record(CInstallOmbraApp::kQuietDowngrade);
        } else if (auto* page =
                       dynamic_cast<CPageRequirements*>(m_dialog.GetPage(IDD_REQUIREMENTS));
                   page && page->m_bIncompatibleState) {
            Record(CInstallOmbraApp::kQuietIncompatible);
        }
        break;
    default:
        break;
    }
}

int CRunOutcome::WizardExitCode(bool stoppedBySignal) const {
    if (m_outcome) {
        return *m_outcome;
    }
    // A stop by signal wins over a put-off update, which would otherwise count as done.
    if (stoppedBySignal || m_app.ExitCode() == CInstallOmbraApp::kQuietFailed) {
        return CInstallOmbraApp::kQuietFailed;
    }
    if (m_app.m_bUpdatePutOff) {
        return CInstallOmbraApp::kQuietDone;
    }
    return CInstallOmbraApp::kUserCancelled;
}

} // namespace ui
