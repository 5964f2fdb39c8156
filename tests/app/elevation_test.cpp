// The elevated relaunch of a real install run, by an ordinary user, through a
// stand-in for the elevation command: the elevated run acts for that user.
#include "app/InstallOmbraApp.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "tests/support/LogLines.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(90);

class ElevationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a set-user-ID stand-in and a throw-away user need root";
        }
        ASSERT_TRUE(m_user.Valid()) << "useradd failed";
        m_user.MakeFolder(Home() / ".config", 0700);
        m_user.MakeFolder(m_base / "run", 0700);
        m_user.MakeFolder(m_base / "outside", 0700);

        // The program as the user downloaded it, and the elevation command
        // installed as the real one is: root's, set-user-ID.
        fs::create_directories(m_base / "bin");
        fs::copy_file(INSTALL_OMBRA_EXE, Program());
        fs::copy_file(ELEVATE_STANDIN_EXE, Elevator());
        ASSERT_EQ(::chmod(Elevator().c_str(), 04755), 0);

        // The machine setting that names the elevation command.
        m_sandbox.SetEnv("OMBRA_ROOT", (m_base / "sysroot").string());
        platform::CSettingsStore machine;
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra",
                                      "ElevationCommand", Elevator().string()));
        ::chmod((m_base / "sysroot").c_str(), 0755);

        // The elevated run, orphaned when its parent ends, comes to us.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        for (pid_t pid : ElevatedPids()) {
            if (::kill(pid, SIGKILL) == 0) {
                m_launcher.Wait(pid, kBound);
            }
        }
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    fs::path Home() const { return m_base / "home"; }
    fs::path Program() const { return m_base / "bin/InstallOmbra"; }
    fs::path Elevator() const { return m_base / "bin/elevate"; }
    fs::path Log() const { return Home() / ".local/state/Ombra/Logs/InstallOmbra.csv"; }

    std::vector<pid_t> ElevatedPids() const {
        std::vector<pid_t> pids;
        std::ifstream in(Elevator().string() + ".pids");
        pid_t pid = 0;
        while (in >> pid) {
            pids.push_back(pid);
        }
        return pids;
    }

    // Runs the program as the user, from a session of theirs, to its end.
    int RunAsUser(const std::vector<std::string>& args) {
        std::vector<std::string> argv{Program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> command =
            m_user.RunAs({"QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin",
                          "HOME=" + Home().string(), "OMBRA_ROOT=" + (m_base / "sysroot").string(),
                          "XDG_CONFIG_HOME=" + (Home() / ".config").string(),
                          "XDG_RUNTIME_DIR=" + (m_base / "run").string(),
                          // Outside the user's home: the elevated run must not take it.
                          "TMPDIR=" + (m_base / "outside").string()},
                         argv);
        const std::vector<std::string> rest(command.begin() + 1, command.end());
        const auto pid = m_launcher.Start(command.front(), rest, nullptr);
        EXPECT_TRUE(pid);
        if (!pid) {
            return -1;
        }
        const auto code = m_launcher.Wait(*pid, kBound);
        EXPECT_TRUE(code) << "the user's run did not end";
        return code.value_or(-1);
    }

    Sandbox m_sandbox;
    fs::path m_base = MakeReachableTempFolder("ombra-elevation");
    ThrowawayUser m_user{m_base / "home"};
    platform::CProcessLauncher m_launcher;
};

TEST_F(ElevationTest, TheElevatedRunWritesTheStartingUsersFilesAndHoldsTheirLock) {
    const uid_t uid = m_user.User().uid;

    // An install run without the rights it needs relaunches itself elevated.
    ASSERT_EQ(RunAsUser({"/SKIPCHECK"}), 0);
    ASSERT_TRUE(PollUntil([&] { return !ElevatedPids().empty(); }, kBound))
        << "the run did not relaunch itself elevated";
    const std::vector<pid_t> elevated = ElevatedPids();
    ASSERT_EQ(elevated.size(), 1u);
    const std::string pid = std::to_string(elevated.front());
    ASSERT_TRUE(WaitForLogLine(Log(), pid, "Page 113 activated.", kBound))
        << "the elevated run did not show the wizard";

    // A second run of the user's meanwhile finds the lock held and ends.
    ASSERT_EQ(RunAsUser({"/SKIPCHECK"}), 0);
    EXPECT_EQ(ElevatedPids().size(), 1u) << "the second run relaunched itself as well";

    // The session ends: the elevated wizard closes and tears down.
    ASSERT_EQ(::kill(elevated.front(), SIGTERM), 0);
    EXPECT_EQ(m_launcher.Wait(elevated.front(), kBound), 0);

    std::map<std::string, std::vector<std::string>> byPid;
    std::vector<std::string> starts;
    for (const auto& line : LogLines(Log())) {
        byPid[line.pid].push_back(line.message);
        if (line.message.find("Running InstallOmbra with cmdline") != std::string::npos) {
            starts.push_back(line.pid);
        }
    }
    ASSERT_EQ(starts.size(), 3u) << "the user's log misses a run";
    EXPECT_EQ(starts[1], pid);
    const auto& elevatedLines = byPid[pid];
    EXPECT_THAT(elevatedLines,
                Contains(HasSubstr("Running elevated for user " + m_user.User().name)));
    EXPECT_THAT(elevatedLines,
                Contains(HasSubstr("handed over to the elevated run: TMPDIR=" +
                                   (m_base / "outside").string() + ": it lies outside")));
    EXPECT_THAT(elevatedLines, Contains(HasSubstr("Closing the wizard on signal 15.")));
    EXPECT_THAT(elevatedLines, Contains(HasSubstr("Exiting")));
    // The second run ended at the lock: nothing after it but the exit.
    const auto& secondLines = byPid[starts[2]];
    EXPECT_THAT(secondLines, Not(Contains(HasSubstr("_LoadGraphics()"))));
    EXPECT_THAT(secondLines, Contains(HasSubstr("Exiting")));

    // The elevated run kept its telemetry in the user's cache folder, not in
    // the refused location, and every file it made there is the user's.
    EXPECT_TRUE(fs::exists(Home() / ".cache/Ombra/Telemetry"));
    EXPECT_FALSE(fs::is_empty(Home() / ".cache/Ombra/Telemetry"));
    EXPECT_THAT(NotOwnedBy(Home(), uid), IsEmpty());
    EXPECT_THAT(NotOwnedBy(m_base / "run", uid), IsEmpty());
    EXPECT_THAT(NotOwnedBy(m_base / "outside", uid), IsEmpty());
    // The lock went with the run that held it.
    EXPECT_TRUE(fs::is_empty(m_base / "run"));
}

} // namespace
} // namespace ombra::test
