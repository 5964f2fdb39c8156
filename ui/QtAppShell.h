#pragma once

#include "app/InstallOmbraApp.h"

#include <QApplication>

#include <memory>

namespace ui {

class CInstallOmbraDlg;

// The application's toolkit on Qt: the GUI thread, message boxes, the
// program's fonts and pictures, and the wizard.
class CQtAppShell : public IAppShell {
public:
    CQtAppShell(int& argc, char** argv);
    ~CQtAppShell() override;

    bool Initialise() override;
    void ShowMessage(const std::string& text, Icon icon) override;
    bool LoadFonts() override;
    void LoadGraphics() override;
    void RunMainDialog() override;
    void EndMainDialog(int result) override;
    void InstallTelemetryHooks(CKVMetric& metric) override;
    std::pair<int, int> ScreenDpi() override;

private:
    // A termination signal (the session ends, Ctrl+C, kill) closes the
    // wizard the way its window's close does, without asking, so that the
    // teardown still runs: the lock goes, telemetry is kept and the log ends.
    void WatchTerminationSignals();
    void OnTerminationSignal(int signal);

    int& m_argc;
    char** m_argv;
    std::unique_ptr<QApplication> m_app;
    bool m_bReady = false;
    // The dialog while RunMainDialog runs it.
    CInstallOmbraDlg* m_pDialog = nullptr;
    // A termination signal came before the dialog ran.
    bool m_bEnding = false;
};

} // namespace ui
