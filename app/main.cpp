// InstallOmbra: the online setup program and updater of Ombra.
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"
#include "ui/QtAppShell.h"

#include <memory>

// The executable's version record, read back from the file at start-up.
__attribute__((section(".ombra_version"), used)) static const char kVersionRecord[] =
    "FileVersion=" OMBRA_FILE_VERSION "\0ProductVersion=" OMBRA_PRODUCT_VERSION;

int main(int argc, char** argv) {
    (void)kVersionRecord;
    auto shell = std::make_shared<ui::CQtAppShell>(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    ScrubSecretArguments(argc, argv);
    CInstallOmbraApp app(CAppServices::Linux(shell), std::move(args));
    app.InitInstance();
    return app.ExitInstance();
}
