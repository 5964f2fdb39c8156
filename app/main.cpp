// InstallOmbra: the online setup program and updater of Ombra.
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"
#include "app/TerminalHelp.h"
#include "helper/HelperProtocol.h"
#include "helper/PrivilegedHelper.h"
#include "platform/RunOnce.h"
#include "platform/System.h"
#include "product/ProductServiceQuery.h"
#include "ui/QtAppShell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

// The executable's version record, read back from the file at start-up.
__attribute__((section(".ombra_version"), used)) static const char kVersionRecord[] =
    "FileVersion=" OMBRA_FILE_VERSION "\0ProductVersion=" OMBRA_PRODUCT_VERSION;

int main(int argc, char** argv) {
    (void)kVersionRecord;
    // Started by the download's loader: the download is the setup file.
    // Nothing this program starts inherits the variable.
    const std::string setupFile = platform::CSystemInfo::TakeSetupFileVariable();

    // Started at logon by the run-once entry: the entry goes first, then its
    // command replaces this process.
    if (argc == 3 && std::strcmp(argv[1], platform::CRunOnce::kRunnerSwitch) == 0) {
        std::string why;
        const int code = platform::CRunOnce::RunEntry(argv[2], why);
        std::fprintf(stderr, "InstallOmbra: %s\n", why.c_str());
        return code;
    }

    // The second role: the privileged helper a wizard started through the
    // elevation command. It never reaches the toolkit's GUI.
    if (argc == 2 && std::strcmp(argv[1], helper::kHelperSwitch) == 0) {
        return helper::RunPrivilegedHelper();
    }

    platform::CSystemInfo::SetSetupFile(setupFile);

    // Help asked for at a terminal: printed, and nothing else happens.
    if (AsksForTerminalHelp(std::vector<std::string>(argv + 1, argv + argc))) {
        std::fputs(TerminalHelpText(), stdout);
        return 0;
    }

    // The wizard runs as the user who starts it and asks for administrator
    // rights itself, once, for its helper. Run as root for someone else, it
    // would put a root window on their display over files they control.
    if (::geteuid() == 0) {
        for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && std::strcmp(value, "0") != 0) {
                std::fprintf(stderr,
                             "InstallOmbra: run Ombra Setup as yourself, not through pkexec or "
                             "sudo; it asks for administrator rights when it needs them.\n");
                return CInstallOmbraApp::kQuietFailed;
            }
        }
    }

    auto shell = std::make_shared<ui::CQtAppShell>(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        // The toolkit's platform depends on unattended mode, and the
        // toolkit starts before the command line is taken over.
        CAppCommandLine probe;
        probe.Parse(args);
        shell->SetQuiet(probe.m_bQuiet);
    }
    ScrubSecretArguments(argc, argv);
    CAppServices services = CAppServices::Linux(shell);
    services.productService = std::make_shared<product::CProductServiceQuery>();
    CInstallOmbraApp app(std::move(services), std::move(args));
    app.InitInstance();
    const int code = app.ExitInstance();
    if (app.WorkersOutlived()) {
        // A step that could not be stopped still uses the run state: the
        // process ends here, without destroying anything under it. The log
        // is written unbuffered; the output is not.
        std::fflush(stdout);
        std::_Exit(code);
    }
    return code;
}
