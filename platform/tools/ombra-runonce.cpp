// ombra-runonce <entry file>
//
// Started at logon by a run-once autostart entry. It checks that the entry
// is really ours, deletes it, and only then runs the command the entry
// carries, so the command runs at most once even when it fails or the
// session ends while it runs.
#include "platform/Process.h"
#include "platform/RunOnce.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exit code when the command cannot be run, as a shell would report it.
constexpr int kCannotRun = 127;
// An entry is a few lines; anything much larger is not one of ours.
constexpr size_t kMaxEntrySize = 1 << 20;

int Fail(const std::string& message) {
    std::cerr << "ombra-runonce: " << message << '\n';
    return kCannotRun;
}

// The entry must sit in the user's autostart folder itself (symlinked
// folders on the way are resolved before comparing).
bool InAutostartFolder(const fs::path& entry) {
    auto folder = platform::CRunOnce::AutostartFolder();
    if (!folder) {
        return false;
    }
    std::error_code entryError;
    std::error_code folderError;
    const fs::path entryFolder = fs::canonical(fs::absolute(entry).parent_path(), entryError);
    const fs::path autostart = fs::canonical(*folder, folderError);
    return !entryError && !folderError && entryFolder == autostart;
}

// Reads the entry if it is a regular file of ours that nobody else may
// change; an entry that someone else could have written is never run.
std::optional<std::string> ReadTrustedEntry(const fs::path& entry, std::string& why) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ELOOP ? "the entry is a symbolic link" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the entry is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "the entry belongs to another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the entry is writable by others";
    } else if (static_cast<size_t>(st.st_size) > kMaxEntrySize) {
        why = "the entry is too large";
    } else {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        if (n < 0) {
            why = std::strerror(errno);
        }
    }
    ::close(fd);
    if (!why.empty()) {
        return std::nullopt;
    }
    return text;
}

int Run(const fs::path& entry) {
    if (!InAutostartFolder(entry)) {
        return Fail(entry.string() + ": not an entry of the autostart folder; not run");
    }
    std::string why;
    const auto text = ReadTrustedEntry(entry, why);
    if (!text) {
        return Fail(entry.string() + ": " + why + "; not run");
    }
    // First the entry goes: if it cannot, the command could run again at
    // the next logon, so it does not run now either.
    if (::unlink(entry.c_str()) != 0) {
        return Fail(entry.string() + ": cannot remove the entry (" + std::strerror(errno) +
                    "); not run");
    }
    const auto command = platform::CRunOnce::CommandFromEntry(*text);
    if (!command) {
        return Fail(entry.string() + ": the entry holds no command");
    }
    std::vector<std::string> args = platform::SplitCommandLine(*command);
    if (args.empty()) {
        return Fail(entry.string() + ": the command is empty");
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // No shell. Only a bare program name is looked up in PATH.
    if (args[0].find('/') != std::string::npos) {
        ::execv(argv[0], argv.data());
    } else {
        ::execvp(argv[0], argv.data());
    }
    return Fail("cannot run " + args[0] + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "Usage: ombra-runonce <entry file>\n"
                     "Removes the run-once autostart entry, then runs the command it holds.\n";
        return 0;
    }
    if (argc != 2) {
        return Fail("usage: ombra-runonce <entry file>");
    }
    try {
        return Run(argv[1]);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
