// InstallOmbra: the online setup program and updater of Ombra.
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"
#include "platform/RunOnce.h"
#include "platform/StartingUser.h"
#include "product/ProductServiceQuery.h"
#include "ui/QtAppShell.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The executable's version record, read back from the file at start-up.
__attribute__((section(".ombra_version"), used)) static const char kVersionRecord[] =
    "FileVersion=" OMBRA_FILE_VERSION "\0ProductVersion=" OMBRA_PRODUCT_VERSION;

int main(int argc, char** argv) {
    (void)kVersionRecord;

    // Started at logon by the run-once entry: the entry goes first, then its
    // command replaces this process.
    if (argc == 3 && std::strcmp(argv[1], platform::CRunOnce::kRunnerSwitch) == 0) {
        std::string why;
        const int code = platform::CRunOnce::RunEntry(argv[2], why);
        std::fprintf(stderr, "InstallOmbra: %s\n", why.c_str());
        return code;
    }

    // An elevated run acts for the user who started it; this must happen
    // before the log or anything else opens a per-user file.
    const std::vector<std::string> refusals = platform::AdoptStartingUser();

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
    if (const auto& user = platform::ActingFor()) {
        LogMessage(LOG_LEVEL_TRACE, "InstallOmbra", "main",
                   "Running elevated for user %s (%u); the per-user folders are theirs.",
                   user->name.c_str(), static_cast<unsigned>(user->uid));
    }
    for (const auto& refusal : refusals) {
        LogMessage(LOG_LEVEL_ERROR, "InstallOmbra", "main",
                   "Refused a per-user location handed over to the elevated run: %s",
                   refusal.c_str());
    }
    app.InitInstance();
    return app.ExitInstance();
}
