// An uninstaller as a conflicting program carries one, for the tests and the
// demo. It works on the machine the environment names (OMBRA_ROOT):
//
//   ombra-test-uninstaller [--record FILE] [--entry SUBKEY]... [apt-get remove [-y] PACKAGE]...
//
//   --record FILE    writes every argument it was given, one a line, to FILE
//                    once the work is done, so a test sees exactly the words
//                    that arrived (no shell ever expands them)
//   --entry SUBKEY   removes the program's uninstall entry from the machine
//                    hive, as a program's own uninstaller does last
//   apt-get remove PACKAGE
//                    removes the package from the package database, as the
//                    package manager does when it is started through the
//                    elevation command
//
// Any other argument is ignored. The exit code is 0 when every removal asked
// for was done, 1 otherwise.
#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drops the package's paragraph from the status file; false when it was not
// listed.
bool RemovePackage(const std::string& package) {
    const auto root = platform::CFolders().SystemRoot();
    const auto path = root / CVInstallHelper::kDpkgStatusFile;
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string kept;
    bool removed = false;
    std::istringstream paragraphs(text.str());
    std::string paragraph;
    std::string line;
    const auto flush = [&] {
        if (paragraph.rfind("Package: " + package + "\n", 0) == 0) {
            removed = true;
        } else if (!paragraph.empty()) {
            kept += paragraph + "\n";
        }
        paragraph.clear();
    };
    while (std::getline(paragraphs, line)) {
        if (line.empty()) {
            flush();
        } else {
            paragraph += line + "\n";
        }
    }
    flush();
    std::ofstream out(path, std::ios::trunc);
    out << kept;
    return removed && static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string record;
    bool ok = true;
    platform::CSettingsStore store;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--record" && i + 1 < args.size()) {
            record = args[++i];
        } else if (args[i] == "--entry" && i + 1 < args.size()) {
            const std::string key = std::string(CVInstallHelper::kUninstallKey) + "\\" + args[++i];
            if (!store.DeleteKey(platform::Hive::Machine, key)) {
                std::cerr << "uninstaller: no uninstall entry " << args[i] << "\n";
                ok = false;
            }
        } else if (args[i] == "apt-get" && i + 2 < args.size() && args[i + 1] == "remove") {
            i += 2;
            // apt-get's "assume yes", which a run without a terminal gives.
            if (args[i] == "-y" && i + 1 < args.size()) {
                ++i;
            }
            if (!RemovePackage(args[i])) {
                std::cerr << "uninstaller: package " << args[i] << " is not installed\n";
                ok = false;
            }
        }
    }
    if (!record.empty()) {
        std::ofstream out(record, std::ios::trunc);
        for (const std::string& arg : args) {
            out << arg << "\n";
        }
    }
    return ok ? 0 : 1;
}
