/*
 * Tests IsRootTrustedPath, which accepts a path only when root alone could change what it names:
 * the file reached after following links must be a regular file of root's that group and others
 * cannot write, and every folder above it must be root's and not writable by group or others
 * unless it carries the sticky bit. Each case lays out files below its own root-owned 0755 folder
 * inside m_base, which sits in a sticky folder of root's in /tmp. The function is then called with
 * places for the reason and the resolved path. The test checks the verdict, the exact wording of
 * any refusal, the resolved path, and that leaving out the reason does not change the verdict.
 */
#include "platform/TrustedPath.h"

#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// Files and folders of root's and of a throw-away user's below a fresh folder
// in /tmp, which is itself root's and sticky.
class RootTrustedPathPrivilegeTest : public ::testing::Test {
protected:
    // m_user is not Valid without the rights to make an account, so every case is skipped rather
    // than failed.
    void SetUp() override {
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failing cleanup from throwing out of TearDown.
        fs::remove_all(m_base, ignored);
    }

    // A folder with exactly this mode and owner (root when uid is 0).
    void Folder(const fs::path& folder, mode_t mode, uid_t uid = 0) const {
        fs::create_directories(folder);
        // The group follows the owner: group 0 for root, else the user's own group, so a
        // group-writable mode gives writing to that account's group.
        ASSERT_EQ(::chown(folder.c_str(), uid, uid == 0 ? 0 : m_user.User().gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
    void File(const fs::path& file, mode_t mode, uid_t uid = 0) const {
        // Only the owner, the mode and the file type matter to the check; the content is a bare
        // header line.
        WriteFile(file, "-----BEGIN CERTIFICATE-----\n");
        ASSERT_EQ(::chown(file.c_str(), uid, uid == 0 ? 0 : m_user.User().gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    uid_t User() const { return m_user.User().uid; }

    // m_base is declared before m_user, so it is initialised first; the throw-away user's home is
    // made inside it.
    fs::path m_base = MakeReachableTempFolder("ombra-trust");
    ThrowawayUser m_user{m_base / "home"};
};

TEST_F(RootTrustedPathPrivilegeTest, OnlyAPathThatRootAloneCanChangeIsTrusted) {
    struct Case {
        std::string name;
        // Lays out the case below its folder (root's, 0755) and gives the
        // path to check.
        std::function<fs::path(const fs::path&)> layout;
        // Empty: trusted. Otherwise the words of the refusal, which start
        // with the element that failed, given relative to the case's folder.
        std::string element;
        std::string how;
    };
    // The uid as text, for the expected refusals that name the owner.
    const std::string user = std::to_string(User());
    const std::vector<Case> cases{
        {"root's file 0644 in root's folders 0755",
         [&](const fs::path& at) {
             Folder(at / "etc/ombra", 0755);
             File(at / "etc/ombra/publisher.pem", 0644);
             return at / "etc/ombra/publisher.pem";
         },
         "", ""},
        {"root's file below a sticky folder that everyone may write",
         [&](const fs::path& at) {
             // 01777 owned by root is accepted: the sticky bit stops others from removing or
             // renaming root's file, even though they may write the folder.
             Folder(at / "shared", 01777);
             File(at / "shared/publisher.pem", 0644);
             return at / "shared/publisher.pem";
         },
         "", ""},
        {"a link of root's to root's file",
         [&](const fs::path& at) {
             Folder(at / "etc", 0755);
             File(at / "etc/publisher.pem", 0644);
             // The test runs as root, so the link itself is root's; the verdict follows the link
             // to its target, and resolved must be the target's canonical path.
             fs::create_symlink(at / "etc/publisher.pem", at / "link.pem");
             return at / "link.pem";
         },
         "", ""},
        {"the file belongs to the user",
         [&](const fs::path& at) {
             Folder(at / "etc", 0755);
             File(at / "etc/publisher.pem", 0644, User());
             return at / "etc/publisher.pem";
         },
         "etc/publisher.pem", " belongs to uid " + user + ", not to root"},
        {"everyone may write the file",
         [&](const fs::path& at) {
             Folder(at / "etc", 0755);
             File(at / "etc/publisher.pem", 0666);
             return at / "etc/publisher.pem";
         },
         "etc/publisher.pem", " can be written by group or others (mode 0666)"},
        {"a folder above it is writable by its group",
         [&](const fs::path& at) {
             Folder(at / "etc/ombra", 0755);
             // Folder for etc/ombra already made etc, so this call only resets etc to 0775, and
             // the refusal names etc rather than the file.
             Folder(at / "etc", 0775);
             File(at / "etc/ombra/publisher.pem", 0644);
             return at / "etc/ombra/publisher.pem";
         },
         "etc", " can be written by group or others (mode 0775)"},
        {"a folder above it belongs to the user",
         [&](const fs::path& at) {
             Folder(at / "etc/ombra", 0755);
             // Only the middle folder is the user's, which shows that every folder between the
             // case folder and the file is checked.
             Folder(at / "etc", 0755, User());
             File(at / "etc/ombra/publisher.pem", 0644);
             return at / "etc/ombra/publisher.pem";
         },
         "etc", " belongs to uid " + user + ", not to root"},
        {"a folder above it that everyone may write, without the sticky bit",
         [&](const fs::path& at) {
             Folder(at / "shared", 0777);
             File(at / "shared/publisher.pem", 0644);
             return at / "shared/publisher.pem";
         },
         "shared", " can be written by group or others (mode 0777)"},
        {"a sticky folder that belongs to the user",
         [&](const fs::path& at) {
             Folder(at / "shared", 01777, User());
             File(at / "shared/publisher.pem", 0644);
             return at / "shared/publisher.pem";
         },
         "shared", " belongs to uid " + user + ", not to root"},
        {"a link of root's to the user's file",
         [&](const fs::path& at) {
             Folder(at / "home", 0755);
             File(at / "home/publisher.pem", 0644, User());
             // The refusal names the link's target in home, not link.pem, so the reason points at
             // the element that actually failed.
             fs::create_symlink(at / "home/publisher.pem", at / "link.pem");
             return at / "link.pem";
         },
         "home/publisher.pem", " belongs to uid " + user + ", not to root"},
        {"a folder",
         [&](const fs::path& at) {
             Folder(at / "publisher.pem", 0755);
             return at / "publisher.pem";
         },
         "publisher.pem", " is a folder, not a regular file"},
        {"nothing there", [&](const fs::path& at) { return at / "missing.pem"; }, "missing.pem",
         " cannot be resolved: No such file or directory"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own folder (case0, case1 and so on), so one layout cannot affect
        // another.
        const fs::path at = m_base / ("case" + std::to_string(i));
        Folder(at, 0755);
        const fs::path file = c.layout(at);
        // why starts out non-empty to show that the function overwrites it, and sets it to the
        // empty string on success.
        std::string why = "left over";
        fs::path resolved;
        const bool trusted = platform::IsRootTrustedPath(file, &why, &resolved);
        if (c.element.empty()) {
            EXPECT_TRUE(trusted) << why;
            EXPECT_EQ(why, "");
            EXPECT_EQ(resolved, fs::canonical(file));
        } else {
            EXPECT_FALSE(trusted);
            // For example, the group-writable case expects at/etc followed by " can be written by
            // group or others (mode 0775)".
            EXPECT_EQ(why, (at / c.element).string() + c.how);
            // A refused path leaves resolved empty; nothing is handed out that the caller might
            // open.
            EXPECT_EQ(resolved, fs::path());
        }
        // Called again with no place for the reason and no resolved path, the verdict must be the
        // same.
        EXPECT_EQ(platform::IsRootTrustedPath(file, nullptr), trusted);
    }
}

} // namespace
} // namespace ombra::test
