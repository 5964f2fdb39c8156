#pragma once

#include <optional>
#include <string>

class CInstallOmbraApp;

namespace ui {

class CInstallOmbraDlg;

// A page's text on one line: line breaks become blanks and a run of blanks
// one, with none at the end.
std::string PlainText(const std::string& text);

// How a run ended, read from the pages it reached: the process's exit code,
// the same in the wizard and in unattended mode.
class CRunOutcome {
public:
    CRunOutcome(CInstallOmbraDlg& dialog, CInstallOmbraApp& app);

    // Reads the outcome the page shows, once its switch has completed: the
    // finish and restart pages, the error page (success when it brings good
    // news) and the requirements page that refuses a downgrade or lists
    // incompatible programs.
    void Observe(int pageId);
    // Keeps an outcome: a failure stays once recorded; a needed restart is
    // kept over a plain success.
    void Record(int code);
    // The outcome decided so far; nullopt when no page decided one.
    std::optional<int> Outcome() const { return m_outcome; }

    // The exit code of a wizard whose dialog has ended: the pages' outcome,
    // else the run was stopped by a signal or had failed already (failed),
    // put the update off (done) or was closed by the user before it was
    // done (cancelled).
    int WizardExitCode(bool stoppedBySignal) const;

    static bool IsFailure(int code);
    // What an exit code means, for the unattended report.
    static std::string Describe(int code);

private:
    CInstallOmbraDlg& m_dialog;
    CInstallOmbraApp& m_app;
    std::optional<int> m_outcome;
};

} // namespace ui
