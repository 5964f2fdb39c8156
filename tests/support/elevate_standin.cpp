// A stand-in for the elevation command in tests, installed set-user-ID root
// by the test that uses it. Like the real one it runs the program given as an
// absolute path as root, with a clean environment that says in PKEXEC_UID who
// asked. It also appends its process id (the program keeps it) to
// "<its own path>.pids", and the process id with the command to
// "<its own path>.commands", so a test can follow the elevated run. With
// --keep-environment first it passes the caller's environment on, as an
// elevation command configured that way would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const uid_t caller = ::getuid();
    const bool keepEnvironment = argc > 1 && std::strcmp(argv[1], "--keep-environment") == 0;
    if (keepEnvironment) {
        --argc;
        ++argv;
    }
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "elevate: usage: elevate /absolute/program [args]\n");
        return 127;
    }
    if (::geteuid() != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) {
        std::fprintf(stderr, "elevate: not installed set-user-ID root\n");
        return 127;
    }
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        if (FILE* pids = std::fopen((std::string(self, length) + ".pids").c_str(), "a")) {
            std::fprintf(pids, "%d\n", static_cast<int>(::getpid()));
            std::fclose(pids);
        }
        if (FILE* commands = std::fopen((std::string(self, length) + ".commands").c_str(), "a")) {
            std::fprintf(commands, "%d", static_cast<int>(::getpid()));
            for (int i = 1; i < argc; ++i) {
                std::fprintf(commands, " %s", argv[i]);
            }
            std::fprintf(commands, "\n");
            std::fclose(commands);
        }
    }
    if (keepEnvironment) {
        ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
        ::execv(argv[1], argv + 1);
        std::perror("elevate");
        return 127;
    }
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("PKEXEC_UID", std::to_string(caller).c_str(), 1);
    ::execv(argv[1], argv + 1);
    std::perror("elevate");
    return 127;
}
