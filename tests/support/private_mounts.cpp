// Runs a program in a mount namespace of its own in which folders of the
// test are bound over system folders, for tests that need a process to see
// the machine's real paths (/opt, /var/lib/ombra, the system bus's socket,
// ...) without touching the machine's own:
//
//   private-mounts --bind SOURCE TARGET [--bind SOURCE TARGET ...] -- PROGRAM [ARGS]
//
// A target that does not exist yet is made as an empty folder. Needs root;
// the program (often setpriv, to become a throw-away user) inherits the
// namespace, and so does everything it starts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> binds;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--bind") != 0 || i + 2 >= argc) {
            std::fprintf(stderr, "usage: private-mounts --bind SOURCE TARGET ... -- PROGRAM\n");
            return 127;
        }
        binds.emplace_back(argv[i + 1], argv[i + 2]);
        i += 2;
    }
    if (i >= argc || argv[i][0] != '/') {
        std::fprintf(stderr, "private-mounts: the program must be an absolute path\n");
        return 127;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private-mounts: unshare");
        return 127;
    }
    for (const auto& [source, target] : binds) {
        std::error_code ec;
        std::filesystem::create_directories(target, ec);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "private-mounts: cannot bind %s over %s: %s\n", source.c_str(),
                         target.c_str(), std::strerror(errno));
            return 127;
        }
    }
    ::execv(argv[i], argv + i);
    std::perror("private-mounts: exec");
    return 127;
}
