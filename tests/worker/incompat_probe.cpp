// Runs the incompatible-programs check in a process of its own, so that a
// test can give it a library search path (which the loader reads only when a
// process starts).
//
//   incompat_probe <install folder> <log folder> <result file>
//
// The result file gets the result (0 or 1) on its first line and one
// program name on each further line. Exit code 0, or 2 on bad arguments.

#include "log/Log.h"
#include "trust/IncompatiblePrograms.h"

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    if (!CClientLogger::CreateAndConfigure(argv[2], "InstallOmbra")) {
        return 2;
    }
    CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    std::vector<std::string> programs;
    const bool found = ClientUtils::CheckForIncompatibles(programs, argv[1]);
    CClientLogger::Destroy();

    std::ofstream out(argv[3], std::ios::trunc);
    out << (found ? 1 : 0) << '\n';
    for (const auto& name : programs) {
        out << name << '\n';
    }
    return out ? 0 : 2;
}
