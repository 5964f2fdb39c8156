// An elevated run acting for the user who started it: which handed-over
// locations it takes, and that what it creates there is the user's.
#include "platform/Folders.h"
#include "platform/RunOnce.h"
#include "platform/SettingsStore.h"
#include "platform/SingleInstance.h"
#include "platform/StartingUser.h"

#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// Runs only as root, since each test makes a real throw-away account. It fails instead of skipping
// if creating that account did not work.
class StartingUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "making a throw-away user needs root";
        }
        ASSERT_TRUE(m_user.Valid()) << "useradd failed";
    }
    void TearDown() override {
        // Clears the acting-for user so later tests do not act for an account that is about to be
        // removed.
        platform::SetActingFor(std::nullopt);
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    fs::path Home() const { return m_base / "home"; }

    // Declared before m_user so it exists when m_user builds its home inside it.
    fs::path m_base = MakeReachableTempFolder("ombra-su");
    ThrowawayUser m_user{m_base / "home"};
};

// The setup makes several folders: private user-owned ones, a shared 0755 one, a user-owned one
// outside the home, a root-owned runtime folder, and a root-owned folder inside the home. It also
// adds a user-owned link that leads from the home to the outside folder.
TEST_F(StartingUserTest, HandedOverLocationsAreTakenOnlyInsideTheUsersOwnFolders) {
    m_user.MakeFolder(Home() / ".config", 0700);
    m_user.MakeFolder(Home() / ".local/state", 0700);
    m_user.MakeFolder(m_base / "run", 0700);
    m_user.MakeFolder(m_base / "run-shared", 0755);
    m_user.MakeFolder(m_base / "outside", 0700);
    fs::create_directories(m_base / "run-root");
    ::chmod((m_base / "run-root").c_str(), 0700);
    fs::create_directories(Home() / "roots");
    fs::create_symlink(m_base / "outside", Home() / "escape");
    ::lchown((Home() / "escape").c_str(), m_user.User().uid, m_user.User().gid);

    const std::string home = Home().string();
    const std::string base = m_base.string();
    using Env = std::map<std::string, std::string>;
    const struct {
        const char* what;
        Env given;
        std::map<std::string, bool> accepted;
    } cases[] = {
        {"the user's own folders",
         {{"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_STATE_HOME", home + "/.local/state/not/made/yet"},
          {"XDG_RUNTIME_DIR", base + "/run"},
          {"TMPDIR", base + "/run/tmp"}},
         {{"XDG_CONFIG_HOME", true},
          {"XDG_STATE_HOME", true},
          {"XDG_RUNTIME_DIR", true},
          {"TMPDIR", true}}},
        {"outside the home, or climbing out of it",
         {{"XDG_CACHE_HOME", base + "/outside"},
          {"XDG_DATA_HOME", home + "/../outside"},
          {"XDG_CONFIG_HOME", "/"},
          {"TMPDIR", "/tmp"}},
         {{"XDG_CACHE_HOME", false},
          {"XDG_DATA_HOME", false},
          {"XDG_CONFIG_HOME", false},
          {"TMPDIR", false}}},
        {"a link inside the home that leads out, a folder of root's, a relative path",
         {{"XDG_CACHE_HOME", home + "/escape/cache"},
          {"XDG_DATA_HOME", home + "/roots/share"},
          {"XDG_STATE_HOME", ".local/state"}},
         {{"XDG_CACHE_HOME", false}, {"XDG_DATA_HOME", false}, {"XDG_STATE_HOME", false}}},
        {"a runtime folder others may use: nothing inside it counts either",
         {{"XDG_RUNTIME_DIR", base + "/run-shared"}, {"TMPDIR", base + "/run-shared/tmp"}},
         {{"XDG_RUNTIME_DIR", false}, {"TMPDIR", false}}},
        {"a runtime folder of root's",
         {{"XDG_RUNTIME_DIR", base + "/run-root"}},
         {{"XDG_RUNTIME_DIR", false}}},
    };
    // Case one shows that a state path not yet made below a user folder counts, and that the
    // runtime folder may lie outside the home. Paths such as /tmp and / are refused, as is a
    // user-owned folder outside the home.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decisions =
            platform::CheckHandedOverLocations(m_user.User(), [&](const char* name) -> const char* {
                auto it = c.given.find(name);
                return it == c.given.end() ? nullptr : it->second.c_str();
            });
        std::map<std::string, bool> accepted;
        for (const auto& decision : decisions) {
            accepted[decision.variable] = decision.accepted;
            EXPECT_EQ(decision.value, c.given.at(decision.variable));
            // A decision carries a reason exactly when it refuses.
            EXPECT_EQ(decision.why.empty(), decision.accepted) << decision.why;
        }
        // The map equality also shows one decision for every given variable and none for unset
        // ones.
        EXPECT_EQ(accepted, c.accepted);
    }
}

// Acting for the user, a root process writes both hives, a run-once entry, a temp folder and a
// lock. Afterwards nothing below the home or the runtime folder may belong to another uid.
TEST_F(StartingUserTest, WhatARootRunCreatesInThePerUserFoldersIsTheUsers) {
    Sandbox sandbox;
    sandbox.SetEnv("HOME", Home().string());
    sandbox.SetEnv("XDG_CONFIG_HOME", (Home() / ".config").string());
    // With no cache or temp variable set, the private temp folder falls back to the home's .cache,
    // as checked below.
    sandbox.SetEnv("XDG_CACHE_HOME", std::nullopt);
    sandbox.SetEnv("TMPDIR", std::nullopt);
    sandbox.SetEnv("XDG_RUNTIME_DIR", (m_base / "run").string());
    sandbox.SetEnv("OMBRA_ROOT", (m_base / "sysroot").string());
    m_user.MakeFolder(m_base / "run", 0700);
    platform::SetActingFor(m_user.User());
    // PerUserOwner reports the acting user's uid once SetActingFor has been called.
    ASSERT_EQ(platform::PerUserOwner(), m_user.User().uid);

    platform::CSettingsStore store;
    EXPECT_TRUE(
        store.SetQword(platform::Hive::User, "SOFTWARE\\Ombra\\InstallOmbra", "RemindTime", 1));
    EXPECT_TRUE(store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra",
                                "ElevationCommand", "/usr/bin/pkexec"));
    platform::CRunOnce runOnce("/opt/x/InstallOmbra", {platform::CRunOnce::kRunnerSwitch});
    EXPECT_TRUE(runOnce.Write("Ombra Setup", "/opt/x/InstallOmbra /Page 10 /R"));
    platform::CFolders folders;
    const auto temp = platform::CreatePrivateTempFolder(folders, "Ombra");
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, Home() / ".cache/Ombra");
    platform::CSingleInstance instance(folders.RuntimeDir(), "Local\\{lock}");
    EXPECT_TRUE(instance.Acquire());

    EXPECT_TRUE(fs::exists(Home() / ".config/Ombra/registry.sqlite"));
    EXPECT_TRUE(fs::exists(Home() / ".config/autostart/Ombra Setup.desktop"));
    EXPECT_THAT(NotOwnedBy(Home(), m_user.User().uid), ::testing::IsEmpty());
    EXPECT_THAT(NotOwnedBy(m_base / "run", m_user.User().uid), ::testing::IsEmpty());
    // The system folders stay root's.
    EXPECT_EQ(OwnerOf(m_base / "sysroot/var/lib/ombra/registry.sqlite"), 0u);

    // A folder the user swapped for a link to one of root's is reached with
    // the user's rights only: nothing is written there.
    fs::create_directories(m_base / "roots-only");
    fs::remove_all(Home() / ".config/autostart");
    fs::create_symlink(m_base / "roots-only", Home() / ".config/autostart");
    EXPECT_FALSE(runOnce.Write("Ombra Setup", "cmd"));
    EXPECT_TRUE(fs::is_empty(m_base / "roots-only"));
}

// Only a PKEXEC_UID that is the exact decimal uid of the throw-away account makes the root run act
// for it. Unset, 0, trailing text and empty are all ignored.
TEST_F(StartingUserTest, OnlyARootRunOnBehalfOfAnotherUserActsForThem) {
    Sandbox sandbox;
    m_user.MakeFolder(m_base / "run", 0700);
    const std::string uid = std::to_string(m_user.User().uid);
    // Unsets every handed-over variable so only the two set below are judged.
    for (const char* name : platform::HandedOverVariables()) {
        sandbox.SetEnv(name, std::nullopt);
    }
    sandbox.SetEnv("XDG_RUNTIME_DIR", (m_base / "run").string());
    sandbox.SetEnv("TMPDIR", "/tmp");
    const struct {
        std::optional<std::string> asked;
        bool acts;
    } cases[] = {{std::nullopt, false}, {"0", false}, {uid + "x", false}, {"", false}, {uid, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked.value_or("(unset)"));
        // Each pass resets the acting user, HOME and TMPDIR, which an earlier adoption changed.
        platform::SetActingFor(std::nullopt);
        sandbox.SetEnv("PKEXEC_UID", c.asked);
        sandbox.SetEnv("HOME", "/root");
        sandbox.SetEnv("TMPDIR", "/tmp");
        const auto refusals = platform::AdoptStartingUser();
        ASSERT_EQ(platform::ActingFor().has_value(), c.acts);
        if (!c.acts) {
            // A refused request leaves HOME untouched.
            EXPECT_STREQ(std::getenv("HOME"), "/root");
            continue;
        }
        EXPECT_EQ(platform::ActingFor()->uid, m_user.User().uid);
        // HOME now points at the user's home.
        EXPECT_EQ(fs::path(std::getenv("HOME")), Home());
        // The accepted location stays; the refused one is gone, with a line
        // for the log saying why.
        EXPECT_EQ(fs::path(std::getenv("XDG_RUNTIME_DIR")), m_base / "run");
        EXPECT_EQ(std::getenv("TMPDIR"), nullptr);
        EXPECT_THAT(refusals, ::testing::ElementsAre(::testing::StartsWith("TMPDIR=/tmp: ")));
        // With TMPDIR gone, the temp folder falls back to the home's .cache.
        EXPECT_EQ(platform::CFolders().Temp(), Home() / ".cache");
    }
}

} // namespace
} // namespace ombra::test
