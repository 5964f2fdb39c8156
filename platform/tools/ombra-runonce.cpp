// ombra-runonce [--run-once] <entry file>
//
// Runs a run-once autostart entry the way the program itself does when an
// entry starts it with "--run-once": it checks that the entry is really ours,
// deletes it, and only then runs the command the entry carries, so the
// command runs at most once even when it fails or the session ends while it
// runs. Kept as a tool for entries written by hand.
#include "platform/RunOnce.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "Usage: ombra-runonce <entry file>\n"
                     "Removes the run-once autostart entry, then runs the command it holds.\n";
        return 0;
    }
    int first = 1;
    if (argc == 3 && std::strcmp(argv[1], platform::CRunOnce::kRunnerSwitch) == 0) {
        first = 2;
    }
    if (argc != first + 1) {
        std::cerr << "ombra-runonce: usage: ombra-runonce <entry file>\n";
        return 127;
    }
    std::string why;
    int code = 127;
    try {
        code = platform::CRunOnce::RunEntry(argv[first], why);
    } catch (const std::exception& e) {
        why = e.what();
    }
    std::cerr << "ombra-runonce: " << why << '\n';
    return code;
}
