#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// An elevated run acts for the user who started it: it keeps that user's
// log, settings hive, lock, autostart entry, telemetry and downloads, as an
// elevated process of the same user would. The elevation command starts us
// as root with a clean environment and tells who asked in PKEXEC_UID; the
// user's own per-user locations come along in the relaunch (see
// HandedOverVariables) and are checked before they are used.
struct StartingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

// The per-user locations a run hands over to its elevated relaunch.
const std::vector<const char*>& HandedOverVariables();

// What became of one handed-over location.
struct HandoverDecision {
    std::string variable;
    std::string value;
    bool accepted = false;
    // Why it was refused; empty when accepted.
    std::string why;
};

// Decides which handed-over locations may be used for user: the runtime
// folder only when it is a real folder of the user's, private to them; every
// other location only when it lies inside the user's home or that runtime
// folder and it (or, while it does not exist yet, its nearest existing
// parent) belongs to the user. getValue reads a variable (null when unset);
// unset variables are left out of the result.
std::vector<HandoverDecision>
CheckHandedOverLocations(const StartingUser& user,
                         const std::function<const char*(const char*)>& getValue);

// Called first thing in main(), before anything opens a per-user file. When
// the process runs as root on behalf of another user (PKEXEC_UID), that user
// becomes the one this run acts for: HOME becomes their home, and each
// handed-over location is kept or, when refused, removed from the
// environment so that its default below the user's home applies. Returns a
// line for each refusal, for the log once it is open.
std::vector<std::string> AdoptStartingUser();

// The user this run acts for, when it is not the process's own user.
const std::optional<StartingUser>& ActingFor();
// Replaces the user this run acts for (the start-up above, and tests).
void SetActingFor(std::optional<StartingUser> user);

// The owner that files and folders in the per-user locations have: the user
// this run acts for, else the process's effective user.
uid_t PerUserOwner();

// While an object lives, this thread reaches the file system as the user the
// run acts for (its file-system user and group), so every file and folder it
// creates in the per-user locations belongs to that user, and nothing is
// reached there that the user could not reach. No effect when the run acts
// for itself. Only the calling thread changes; objects nest.
class CUserFileAccess {
public:
    CUserFileAccess();
    ~CUserFileAccess();
    CUserFileAccess(const CUserFileAccess&) = delete;
    CUserFileAccess& operator=(const CUserFileAccess&) = delete;

private:
    bool m_bActive = false;
    int m_nOldUid = 0;
    int m_nOldGid = 0;
};

} // namespace platform
