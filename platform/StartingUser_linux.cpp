/*
 * When the program runs as root and PKEXEC_UID names another user, works out who started it,
 * checks the per-user locations handed over in the environment, and lets file access act as that
 * user. AdoptStartingUser parses the uid, looks the user up with LookUpUser, points HOME at their
 * home folder and runs CheckHandedOverLocations. That function decides XDG_RUNTIME_DIR first, then
 * judges the other variables against the home folder and an accepted runtime folder. Refused
 * variables are removed from the environment and reported as text. The adopted user lives in one
 * process-wide optional that ActingFor, PerUserOwner and CUserFileAccess read and SetActingFor
 * replaces.
 */
#include "platform/StartingUser.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// This name is also one of HandedOverVariables; CheckHandedOverLocations decides it ahead of the
// others and skips it in its loop by comparing against this text.
constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";

// A function-local static, built on first use; empty means the process acts for nobody but itself.
std::optional<StartingUser>& Acting() {
    static std::optional<StartingUser> user;
    return user;
}

// True when path is base itself or lies below it; both are resolved paths.
bool IsInside(const fs::path& path, const fs::path& base) {
    // Steps through both paths element by element, so base /home/ann admits /home/ann/.cache (its
    // extra element is allowed) but not /home/anna, which fails at "ann" against "anna".
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // std::filesystem yields an empty last element for a trailing slash, so base /home/ann/
        // still admits /home/ann itself.
        if (b->empty() && std::next(b) == base.end()) {
            break; // a trailing separator
        }
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

std::optional<StartingUser> LookUpUser(uid_t uid) {
    // sysconf returns -1 when there is no fixed limit; the search then starts with 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r reports ERANGE while the buffer is too small, so it is doubled and the lookup
    // retried; any other result ends the loop, with found null when nothing was found.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // The home becomes HOME and a base for the location checks, so only an absolute one is usable.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return StartingUser{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : "",
                        found->pw_dir};
}

// Returns an empty text when the folder is acceptable, else the reason, which callers put after
// "VARIABLE=value: ".
std::string CheckRuntimeFolder(const StartingUser& user, const fs::path& folder) {
    struct stat st {};
    // lstat examines the entry itself, so a symbolic link in its place is reported as not a folder
    // rather than followed.
    if (::lstat(folder.c_str(), &st) != 0) {
        return "it does not exist";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    if (st.st_uid != user.uid) {
        return "it does not belong to " + user.name;
    }
    // 077 covers every group and other bit: mode 0700 passes, 0755 or 0710 fails.
    if ((st.st_mode & 077) != 0) {
        return "others may use it";
    }
    return {};
}

std::string CheckLocation(const StartingUser& user, const fs::path& location,
                          const std::vector<fs::path>& bases) {
    std::error_code ec;
    // Links in the existing part are resolved and ".." is folded lexically, so a value such as
    // $HOME/../x is judged where it really lands.
    const fs::path resolved = fs::weakly_canonical(location, ec);
    if (ec) {
        return "it cannot be resolved";
    }
    bool inside = false;
    for (const auto& base : bases) {
        // With no bases at all (home at the root folder and no accepted runtime folder), every
        // location is refused here.
        inside = inside || IsInside(resolved, base);
    }
    if (!inside) {
        return "it lies outside the home and runtime folders of " + user.name;
    }
    // The location, or while it does not exist its nearest existing parent.
    fs::path existing = resolved;
    struct stat st {};
    // Climbs while elements are missing: for a missing $HOME/.cache/new it examines $HOME/.cache.
    // At the root parent_path() returns the same path, which ends the climb.
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || existing == existing.parent_path()) {
            return "it cannot be examined";
        }
        existing = existing.parent_path();
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    // Unlike the runtime folder, only the owner is checked here, not the mode bits.
    if (st.st_uid != user.uid) {
        return "it does not belong to " + user.name;
    }
    return {};
}

} // namespace

// One fixed list, which ElevatedCommand also hands on through env(1), so the variables that travel
// are exactly the variables checked here.
const std::vector<const char*>& HandedOverVariables() {
    static const std::vector<const char*> names{"XDG_STATE_HOME",  "XDG_DATA_HOME",
                                                "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                kRuntimeVariable,  "TMPDIR"};
    return names;
}

std::vector<HandoverDecision>
CheckHandedOverLocations(const StartingUser& user,
                         const std::function<const char*(const char*)>& getValue) {
    std::vector<HandoverDecision> decisions;
    std::vector<fs::path> bases;
    std::error_code ec;
    // Resolved the same way as the locations, so IsInside compares like with like.
    const fs::path home = fs::weakly_canonical(user.home, ec);
    // A user without a real home of their own (the root folder) has no place
    // we could tell apart from the system's.
    if (!ec && home != home.root_path()) {
        bases.push_back(home);
    }

    // The runtime folder first: the other locations may lie inside it.
    if (const char* runtime = getValue(kRuntimeVariable)) {
        // A decision starts refused; accepted is then set from whether why stayed empty.
        HandoverDecision decision{kRuntimeVariable, runtime, false, {}};
        if (runtime[0] != '/') {
            decision.why = "it is not an absolute path";
        } else {
            decision.why = CheckRuntimeFolder(user, runtime);
        }
        decision.accepted = decision.why.empty();
        if (decision.accepted) {
            // Only an accepted runtime folder becomes a base, so a TMPDIR inside it is admitted
            // only then.
            bases.push_back(fs::weakly_canonical(runtime, ec));
        }
        decisions.push_back(std::move(decision));
    }

    for (const char* variable : HandedOverVariables()) {
        const char* value =
            std::string_view(variable) == kRuntimeVariable ? nullptr : getValue(variable);
        // An unset variable produces no decision.
        if (value == nullptr) {
            continue;
        }
        HandoverDecision decision{variable, value, false, {}};
        if (value[0] != '/') {
            decision.why = "it is not an absolute path";
        } else {
            decision.why = CheckLocation(user, value, bases);
        }
        decision.accepted = decision.why.empty();
        decisions.push_back(std::move(decision));
    }
    return decisions;
}

// Adopts no user and returns no message when not running as root or when PKEXEC_UID is unset,
// empty, not a plain decimal number or 0.
std::vector<std::string> AdoptStartingUser() {
    std::vector<std::string> refusals;
    const char* asked = std::getenv("PKEXEC_UID");
    if (::geteuid() != 0 || asked == nullptr || asked[0] == '\0') {
        return refusals;
    }
    uid_t uid = 0;
    const char* end = asked + std::char_traits<char>::length(asked);
    // rest != end rejects trailing text such as "1000x"; uid 0 would mean acting for root, which
    // needs nothing.
    const auto [rest, error] = std::from_chars(asked, end, uid);
    if (error != std::errc() || rest != end || uid == 0) {
        return refusals;
    }
    // An unknown user or one without an absolute home leaves the process acting as root, with one
    // message saying so.
    auto user = LookUpUser(uid);
    if (!user) {
        refusals.push_back("PKEXEC_UID=" + std::string(asked) +
                           ": no such user with a home folder; acting as root");
        return refusals;
    }
    ::setenv("HOME", user->home.c_str(), 1);
    // The decisions read the live environment through getenv; a refused variable is unset so
    // nothing later in this process, or started by it, uses it.
    for (const auto& decision : CheckHandedOverLocations(*user, ::getenv)) {
        if (!decision.accepted) {
            ::unsetenv(decision.variable.c_str());
            refusals.push_back(decision.variable + "=" + decision.value + ": " + decision.why);
        }
    }
    // The user is stored only after the environment has been settled.
    SetActingFor(std::move(user));
    return refusals;
}

const std::optional<StartingUser>& ActingFor() {
    return Acting();
}

void SetActingFor(std::optional<StartingUser> user) {
    Acting() = std::move(user);
}

// The owner for per-user files: the adopted user, or the effective uid when none was adopted.
uid_t PerUserOwner() {
    const auto& user = Acting();
    return user ? user->uid : ::geteuid();
}

// Does nothing unless a user was adopted and the effective uid is root; m_bActive tells the
// destructor whether there is anything to put back.
CUserFileAccess::CUserFileAccess() {
    const auto& user = Acting();
    if (!user || ::geteuid() != 0) {
        return;
    }
    m_bActive = true;
    // The group first, while this thread still has the rights to change it.
    m_nOldGid = ::setfsgid(user->gid);
    // setfsgid and setfsuid return the previous values, which the destructor restores.
    m_nOldUid = ::setfsuid(user->uid);
}

CUserFileAccess::~CUserFileAccess() {
    // Undoes the constructor in the opposite order, uid before group.
    if (m_bActive) {
        ::setfsuid(static_cast<uid_t>(m_nOldUid));
        ::setfsgid(static_cast<gid_t>(m_nOldGid));
    }
}

} // namespace platform
