#pragma once

#include "platform/StartingUser.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ombra::test {

// An ordinary account made for one test and deleted afterwards, for tests
// that must see what a user without privileges sees. Needs root; Valid() is
// false otherwise (or when useradd fails), and the test skips.
class ThrowawayUser {
public:
    // home: the account's home folder, made and given to the account.
    explicit ThrowawayUser(const std::filesystem::path& home);
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool Valid() const { return m_user.has_value(); }
    const platform::StartingUser& User() const { return *m_user; }

    // Makes a folder (and missing parents, root's) owned by the account.
    void MakeFolder(const std::filesystem::path& folder, unsigned mode) const;
    // The program where this account can run it: a hard link (else a copy)
    // in a folder of root's beside the account's home, since the folder the
    // program was built in may be closed to other accounts. The program
    // itself when it cannot be placed there.
    std::filesystem::path Reachable(const std::filesystem::path& program) const;
    // The argv that runs a program as this account with exactly this
    // environment (setpriv, no shell).
    std::vector<std::string> RunAs(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& argv) const;

private:
    std::optional<platform::StartingUser> m_user;
};

// The owner of a file or folder (not followed when it is a link); -1 when it
// cannot be examined.
uid_t OwnerOf(const std::filesystem::path& path);

// Every file and folder from root down that does not belong to uid.
std::vector<std::string> NotOwnedBy(const std::filesystem::path& root, uid_t uid);

// A fresh folder in the system's temporary folder that every account can
// reach (a throw-away user's home goes below it); the caller removes it.
std::filesystem::path MakeReachableTempFolder(const std::string& prefix);

} // namespace ombra::test
