// InstallOmbra: the online setup program and updater of Ombra.
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>

// The executable's version record, read back from the file at start-up.
__attribute__((section(".ombra_version"), used)) static const char kVersionRecord[] =
    "FileVersion=" OMBRA_FILE_VERSION "\0ProductVersion=" OMBRA_PRODUCT_VERSION;

namespace {

class CQtShell : public IAppShell {
public:
    CQtShell(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

    bool Initialise() override {
        // Qt ends the process when it finds no display; ask first.
        const bool platformChosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
        const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
        if (!platformChosen && !display) {
            return false;
        }
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
        return true;
    }

    void ShowMessage(const std::string& text, Icon icon) override {
        if (!m_app) {
            std::fprintf(stderr, "%s\n", text.c_str());
            return;
        }
        QMessageBox box(icon == Icon::Question ? QMessageBox::Question : QMessageBox::Warning,
                        QStringLiteral("Ombra Setup"), QString::fromStdString(text),
                        QMessageBox::Ok);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.raise();
        box.activateWindow();
        box.exec();
    }

    void RunMainDialog() override {
        // The wizard's pages are not part of this build yet: say what
        // start-up decided, so a run shows where the wizard would open.
        const CInstallOmbraApp* app = CInstallOmbraApp::Instance();
        std::printf("InstallOmbra %s: start page %d, %s mode, install folder %s, vendor %s, "
                    "installed version %s%s\n",
                    app->m_strNewestInstallerVersion.c_str(), app->m_nStartPage,
                    app->m_bUpdate ? "update" : "install", app->m_strInstallPath.c_str(),
                    app->m_strPylonVendor.c_str(), app->m_strInstalledVersion.c_str(),
                    app->m_bUseProxy ? (", proxy " + app->m_strProxyServer).c_str() : "");
        std::fflush(stdout);
    }

private:
    int& m_argc;
    char** m_argv;
    std::unique_ptr<QApplication> m_app;
};

} // namespace

int main(int argc, char** argv) {
    (void)kVersionRecord;
    auto shell = std::make_shared<CQtShell>(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    ScrubSecretArguments(argc, argv);
    CInstallOmbraApp app(CAppServices::Linux(shell), std::move(args));
    app.InitInstance();
    return app.ExitInstance();
}
