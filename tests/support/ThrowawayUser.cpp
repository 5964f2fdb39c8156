/*
 * Creates a real unprivileged account for a test and helps run programs as that account. The
 * constructor calls useradd under a name made from the process id and then looks up the uid and
 * gid the system gave it. MakeFolder, Reachable and RunAs all read that stored account, so they
 * may be called only when Valid() is true. The destructor deletes the account again. Free
 * functions report file ownership and make a temporary folder every account can enter.
 */
#include "tests/support/ThrowawayUser.h"

#include "platform/Process.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {

namespace {

// argv[0] is the program and the rest are its arguments. The result is -1 when the program cannot
// start or gives no exit status within 60 seconds.
int RunQuietly(const std::vector<std::string>& argv) {
    platform::CProcessLauncher launcher;
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const auto pid = launcher.Start(argv.front(), args, nullptr);
    if (!pid) {
        return -1;
    }
    return launcher.Wait(*pid, std::chrono::seconds(60)).value_or(-1);
}

} // namespace

ThrowawayUser::ThrowawayUser(const fs::path& home) {
    // Without root, m_user stays empty and Valid() is false.
    if (::geteuid() != 0) {
        return;
    }
    // The process id keeps names of test runs on one machine apart; for example, pid 4321 gives
    // "ombra-t4321".
    const std::string name = "ombra-t" + std::to_string(::getpid());
    if (RunQuietly({"/usr/sbin/useradd", "--home-dir", home.string(), "--no-create-home", "--shell",
                    "/usr/sbin/nologin", "--user-group", name}) != 0) {
        return;
    }
    // The account's uid and gid are the ones useradd chose, so they are read back from the
    // password database.
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        return;
    }
    m_user = platform::StartingUser{entry->pw_uid, entry->pw_gid, name, home};
    // This must come after m_user is set, because MakeFolder reads the account from it.
    MakeFolder(home, 0700);
}

ThrowawayUser::~ThrowawayUser() {
    if (m_user) {
        RunQuietly({"/usr/sbin/userdel", m_user->name});
    }
}

// Only the folder itself is handed to the account; any parents that create_directories makes
// remain owned by root.
void ThrowawayUser::MakeFolder(const fs::path& folder, unsigned mode) const {
    fs::create_directories(folder);
    ::chown(folder.c_str(), m_user->uid, m_user->gid);
    ::chmod(folder.c_str(), mode);
}

fs::path ThrowawayUser::Reachable(const fs::path& program) const {
    // The folder sits beside the account's home and is opened to 0755 so the account can enter it
    // and run what it holds.
    const fs::path folder = m_user->home.parent_path() / "programs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0755);
    const fs::path placed = folder / program.filename();
    // An existing file of the same name is reused as it is, so the first program placed under a
    // given filename is the one that stays.
    if (fs::exists(placed, ec)) {
        return placed;
    }
    // A hard link fails across filesystems; a copy is tried then, and the original path is
    // returned when both fail.
    fs::create_hard_link(program, placed, ec);
    if (ec) {
        fs::copy_file(program, placed, ec);
    }
    return ec ? program : placed;
}

std::vector<std::string> ThrowawayUser::RunAs(const std::vector<std::string>& environment,
                                              const std::vector<std::string>& argv) const {
    // setpriv sets the real and effective ids and drops supplementary groups. env -i then starts
    // from an empty environment, takes the NAME=VALUE entries that follow, and runs argv.
    std::vector<std::string> command{"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(m_user->uid),
                                     "--regid=" + std::to_string(m_user->gid),
                                     "--clear-groups",
                                     "--",
                                     "/usr/bin/env",
                                     "-i"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

uid_t OwnerOf(const fs::path& path) {
    struct stat st {};
    // lstat reports on a link itself, not its target; -1 cast to uid_t is the "cannot examine"
    // result.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::vector<std::string> NotOwnedBy(const fs::path& root, uid_t uid) {
    std::vector<std::string> strangers;
    if (OwnerOf(root) != uid) {
        strangers.push_back(root.string());
    }
    std::error_code ec;
    // When root cannot be opened the iterator starts at its end, so only root itself is checked.
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        if (OwnerOf(entry.path()) != uid) {
            strangers.push_back(entry.path().string());
        }
    }
    return strangers;
}

fs::path MakeReachableTempFolder(const std::string& prefix) {
    // The shared /tmp, not TMPDIR: a test sandbox points that at a private folder.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // An empty path tells the caller the folder could not be made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    ::chmod(pattern.c_str(), 0755);
    // mkdtemp creates the folder as 0700; the chmod above opens it to 0755 so other accounts can
    // reach what lies below.
    return pattern;
}

} // namespace ombra::test
