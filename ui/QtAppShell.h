#pragma once

#include "app/InstallOmbraApp.h"

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

namespace ui {

class CInstallOmbraDlg;

// The application's toolkit on Qt: the GUI thread, message boxes, the
// program's fonts and pictures, and the wizard.
class CQtAppShell : public IAppShell {
public:
    CQtAppShell(int& argc, char** argv);
    ~CQtAppShell() override;

    // Unattended mode: the toolkit runs on its offscreen platform whatever
    // the environment says, so no window ever reaches a screen; messages go
    // to standard output and the wizard is driven without a person.
    void SetQuiet(bool quiet) { m_bQuiet = quiet; }

    bool Initialise() override;
    std::string InitialiseFailure() const override { return m_strFailure; }
    void ShowMessage(const std::string& text, Icon icon) override;
    bool LoadFonts() override;
    void RunMainDialog() override;
    void EndMainDialog(int result) override;
    void InstallTelemetryHooks(CKVMetric& metric) override;
    std::pair<int, int> ScreenDpi() override;
    void ProcessEvents() override;

private:
    // A termination signal (the session ends, Ctrl+C, kill) closes the
    // wizard the way its window's close does, without asking, so that the
    // teardown still runs: the lock goes, telemetry is kept and the log ends.
    void WatchTerminationSignals();
    void OnTerminationSignal(int signal);
    // Runs the wizard driven by the unattended driver and sets the exit code.
    void RunQuietDialog(CInstallOmbraApp& app);

    int& m_argc;
    char** m_argv;
    bool m_bQuiet = false;
    // The toolkit's own arguments in unattended mode: the program's, then
    // the platform choice. They must outlive the application object.
    std::vector<std::string> m_qtArgs;
    std::vector<char*> m_qtArgv;
    int m_nQtArgc = 0;
    std::unique_ptr<QApplication> m_app;
    bool m_bReady = false;
    // Why Initialise failed, when it knows.
    std::string m_strFailure;
    // The dialog while RunMainDialog runs it.
    CInstallOmbraDlg* m_pDialog = nullptr;
    // A termination signal came before the dialog ran.
    bool m_bEnding = false;
};

} // namespace ui
