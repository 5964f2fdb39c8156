#include "platform/Folders.h"

#include "platform/StartingUser.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    return std::nullopt;
}

std::optional<fs::path> XdgFolder(const char* variable, const char* belowHome) {
    if (auto folder = AbsoluteEnv(variable)) {
        return folder;
    }
    if (auto home = AbsoluteEnv("HOME")) {
        return *home / belowHome;
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> CFolders::RoamingAppData() const {
    return XdgFolder("XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> CFolders::LocalAppData() const {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> CFolders::ConfigHome() const {
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

fs::path CFolders::Temp() const {
    if (auto folder = AbsoluteEnv("TMPDIR")) {
        return *folder;
    }
    // The user's cache folder is private and outlives the session, like a
    // per-user temporary folder; the shared /tmp is only the last resort,
    // for a process without a home.
    return XdgFolder("XDG_CACHE_HOME", ".cache").value_or("/tmp");
}

fs::path CFolders::RuntimeDir() const {
    if (auto folder = AbsoluteEnv("XDG_RUNTIME_DIR")) {
        return *folder;
    }
    // Without a session folder, a private folder per user in the temporary
    // folder serves; it is checked like every other folder we create there.
    auto folder = CreatePrivateTempFolder(*this, "ombra-runtime-" + std::to_string(PerUserOwner()));
    return folder.value_or(Temp());
}

fs::path CFolders::SystemRoot() const {
    return AbsoluteEnv("OMBRA_ROOT").value_or("/");
}

fs::path CFolders::ProgramFiles() const {
    return SystemRoot() / "opt";
}

fs::path CFolders::CommonAppData() const {
    return SystemRoot() / "var/opt";
}

fs::path CFolders::SystemFolder() const {
    return SystemRoot() / "usr";
}

IFolders& DefaultFolders() {
    static CFolders folders;
    return folders;
}

std::optional<fs::path> CreatePrivateTempFolder(const IFolders& folders, const std::string& name) {
    return CreatePrivateFolder(folders.Temp(), name);
}

std::optional<fs::path> CreatePrivateFolder(const fs::path& parent, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::nullopt;
    }
    fs::path folder = parent / name;
    // Made and checked as the user the run acts for: the folder is theirs.
    CUserFileAccess access;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != PerUserOwner()) {
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::nullopt;
    }
    return folder;
}

} // namespace platform
