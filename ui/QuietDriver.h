#pragma once

#include "ui/DialogServices.h"
#include "ui/RunOutcome.h"

#include <QObject>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

class CInstallOmbraApp;

namespace ui {

class CInstallOmbraDlg;

// The report of an unattended run on standard output: one line per phase,
// and on a terminal a progress bar redrawn in place while a download runs.
class CQuietOutput {
public:
    CQuietOutput(std::FILE* out, bool terminal);
    // Standard output, with the bar when it is a terminal.
    static CQuietOutput& Stdout();

    void Line(const std::string& text);
    // Draws the bar at value within [minimum, maximum]; plain output and an
    // empty range draw nothing.
    void Bar(int value, int minimum, int maximum);
    bool Terminal() const { return m_bTerminal; }

private:
    // Clears a bar from its line, so that the next line takes its place:
    // a bar left standing would show a progress that is long over.
    void EndBar();

    std::FILE* m_out;
    bool m_bTerminal;
    bool m_bBarShown = false;
    int m_nLastPercent = -1;
};

// The dialogs of an unattended run: nothing ever waits for a person. Each
// question gets the answer its default button gives, and its text is
// printed; the folder chooser is cancelled and nothing is opened or printed.
class CQuietDialogServices : public IDialogServices {
public:
    explicit CQuietDialogServices(CQuietOutput& out) : m_out(out) {}

    int MessageBox(QWidget* owner, const std::string& text, MessageBoxKind kind,
                   MessageBoxIcon icon) override;
    std::optional<std::string> ChooseFolder(QWidget* owner, const std::string& title,
                                            const std::string& start) override;
    bool OpenUrl(const std::string& url) override;
    void PrintDocument(QWidget* owner, QTextDocument& document) override;
    bool IsHighContrast() const override { return false; }

private:
    CQuietOutput& m_out;
};

// Drives the wizard without a person: on each page that becomes active it
// does what a user taking the defaults would, through the page's own
// commands, and keeps the outcome that becomes the process's exit code.
class CQuietDriver : public QObject {
public:
    CQuietDriver(CInstallOmbraDlg& dialog, CInstallOmbraApp& app, CQuietOutput& out);
    ~CQuietDriver() override;

    // The host's page changes; the action runs from the event loop, after
    // the page switch has completed.
    void OnPageChanged(int pageId, bool activated);

    // The outcome decided so far; nullopt when no page decided one.
    std::optional<int> Outcome() const { return m_outcome.Outcome(); }
    // Prints the last line of the run for an exit code.
    void ReportResult(int code);

    // Names a folder into which the run saves a picture of every page it
    // reaches, numbered in order ("01-PageWelcome.png", ...).
    static constexpr const char* kScreenshotsVariable = "OMBRA_PAGE_SCREENSHOTS";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Act(int pageId);
    void SaveScreenshot(int pageId);
    void ActOnRequirements();
    // Says once that the run accepted the licence agreement for its user.
    void SayLicenceAccepted();
    void ActOnError();
    // Follows the active page's status line, progress bar and prompt.
    void Watch();
    void WatchStatus(int pageId, int statusId);
    // Follows a page's progress bar and the events that change its status.
    void ConnectBar(int pageId, int barId);
    // Records a final outcome and ends the wizard.
    void End(int code);
    // After an action that should leave the page: when the page is still
    // the active one, the run cannot go on.
    void ExpectToLeave(int pageId, const char* what);

    CInstallOmbraDlg& m_dialog;
    CInstallOmbraApp& m_app;
    CQuietOutput& m_out;
    CRunOutcome m_outcome;
    QTimer m_watch;
    std::string m_strLastStatus;
    bool m_bRemovalPromptAnswered = false;
    bool m_bLicenceAccepted = false;
    std::set<const QObject*> m_barsFollowed;
    std::string m_strShotsFolder;
    int m_nShots = 0;
};

} // namespace ui
