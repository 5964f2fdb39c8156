// Start-up paths that end the run early, with real processes and files.
#include "app/InstallOmbraApp.h"
#include "platform/SingleInstance.h"
#include "tests/app/AppFixture.h"
#include "tests/platform/ToolRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// Upper bound on a real program run; when the process has not ended by then, Wait gives no code
// and RunInstallOmbra returns -1.
constexpr auto kBound = std::chrono::seconds(60);

class StartupProcessTest : public SandboxTest {
protected:
    // The offscreen platform lets the graphical program run without a display.
    void SetUp() override { m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen"); }

    // Runs the real program to its end and returns its exit code.
    int RunInstallOmbra(const std::vector<std::string>& args) {
        platform::CProcessLauncher launcher;
        std::vector<std::string> argv = args;
        // The program is passed on its own and argv holds only the arguments, unlike RunTool
        // below, which takes the program as its first word.
        const auto pid = launcher.Start(INSTALL_OMBRA_EXE, argv, nullptr);
        EXPECT_TRUE(pid);
        if (!pid) {
            return -1;
        }
        const auto code = launcher.Wait(*pid, kBound);
        EXPECT_TRUE(code) << "InstallOmbra did not end";
        // -1 for a failed start or a timeout cannot equal any exit status the tests compare with,
        // which all lie from 0 to 255.
        return code.value_or(-1);
    }

    std::string LogText() {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    // Settings store the tests use to plant and inspect the RemindTime value that the app reads.
    platform::CSettingsStore m_store;
};

// The help switches people type at a terminal print the usage and start
// nothing: no log, no window, no installation, with or without a display.
class StartupProcessMendsTest : public StartupProcessTest {};

TEST_F(StartupProcessMendsTest, TheTerminalsHelpSwitchesPrintTheUsageAndStartNothing) {
    // Every display variable is removed, so the usage must be printed without any window system.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        m_sandbox.SetEnv(variable, std::nullopt);
    }
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"--HELP"}, {"-h"}, {"-?"}, {"/?"}, {"/QUIET", "--help"}, {"/QUIET", "/?"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> argv{INSTALL_OMBRA_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        const ToolResult result = RunTool(argv, m_sandbox.Tmp());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_THAT(result.out, HasSubstr("Usage: InstallOmbra"));
        EXPECT_THAT(result.out, HasSubstr("/QUIET"));
        EXPECT_THAT(result.out, HasSubstr("1603"));
        EXPECT_THAT(result.out, HasSubstr("Logs/InstallOmbra.csv"));
        // Nothing goes to stderr and no log file is created, so help ends before logging starts.
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"));
    }
}

TEST_F(StartupProcessMendsTest, AnUnattendedRunRefusesWhatItWouldHaveToIgnore) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"/QUIET", "/XYZZY"}, "Unknown switch: /XYZZY"},
        {{"-x", "/QUIET"}, "Unknown switch: -x"},
        {{"/QUIET", "/I"}, "The switch /I needs a value."},
        {{"/I", "/QUIET"}, "The switch /I needs a value."},
        {{"/QUIET", "/MSI"}, "The switch /MSI needs a value."},
        {{"/QUIET", "/demo", "2"}, "The switch /demo runs only with the wizard, not unattended."},
        {{"/QUIET", "/SENTRYNET", "yes"},
         "The switch /SENTRYNET takes 1 (join) or 0 (do not join)."},
        {{"/QUIET", "/SENTRYNET"}, "The switch /SENTRYNET needs a value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv{INSTALL_OMBRA_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolResult result = RunTool(argv, m_sandbox.Tmp());
        // An exit status keeps only the low byte of the code, so the constant is masked with 0xFF
        // before comparing.
        EXPECT_EQ(result.exitCode, CInstallOmbraApp::kQuietInvalidCommandLine & 0xFF);
        EXPECT_THAT(result.out, HasSubstr(c.line + "\n"));
        // Each refusal prints its own reason line followed by the same result line.
        EXPECT_THAT(result.out, HasSubstr("Result: 1639 (invalid command line)"));
        // Nothing was started: no setup folder, no page.
        EXPECT_FALSE(fs::exists(m_sandbox.DataHome() / "Ombra/Setup"));
        EXPECT_THAT(LogText(), Not(HasSubstr("activated")));
    }
}

TEST_F(StartupProcessTest, SecondInstanceEndsAtOnceWithoutWindow) {
    // This test process plays the running first instance.
    platform::CSingleInstance first(m_sandbox.RuntimeDir(), CInstallOmbraApp::kSingleInstanceName);
    // This process takes the lock with the same runtime folder and name that the app uses.
    ASSERT_TRUE(first.Acquire());

    // The second instance ends at once with the masked another-install code.
    EXPECT_EQ(RunInstallOmbra({"/SKIPCHECK"}), CInstallOmbraApp::kQuietAnotherInstall & 0xFF);
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(std::string("Running InstallOmbra with cmdline: ") +
                               INSTALL_OMBRA_EXE + " /SKIPCHECK"));
    EXPECT_THAT(log, HasSubstr("Exiting"));
    // Nothing after the single-instance test ran: no resources, no graphics.
    EXPECT_THAT(log, Not(HasSubstr("product code detected in filename")));
    EXPECT_THAT(log, Not(HasSubstr("_LoadGraphics()")));
    // The first instance still holds its lock file.
    EXPECT_TRUE(fs::exists(first.LockPath()));
}

TEST_F(StartupProcessTest, UpdateModeWhileSnoozingEndsAfterTheSnoozeLine) {
    // Seconds since the epoch, the unit in which RemindTime is stored.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A reminder one day ahead, stored as a QWORD in the user hive, makes a run in update mode
    // snooze.
    ASSERT_TRUE(m_store.SetQword(platform::Hive::User, "SOFTWARE\\Ombra\\InstallOmbra",
                                 "RemindTime", static_cast<uint64_t>(now + 86400)));

    EXPECT_EQ(RunInstallOmbra({"/U"}), 0);
    const std::string log = LogText();
    const auto snooze = log.find("Invoked as update, but still snoozing.  Exiting.");
    ASSERT_NE(snooze, std::string::npos);
    // Only the text after the snooze line is checked: no update starts, yet ExitInstance still
    // runs.
    EXPECT_THAT(log.substr(snooze), Not(HasSubstr("Updating Ombra at path")));
    EXPECT_THAT(log.substr(snooze), HasSubstr("CInstallOmbraApp::ExitInstance:\tExiting"));
    // The reminder stays for later runs in update mode.
    EXPECT_TRUE(
        m_store.GetQword(platform::Hive::User, "SOFTWARE\\Ombra\\InstallOmbra", "RemindTime"));
}

TEST_F(StartupProcessTest, InstallRunClearsTheReminderAndReadsItsVersion) {
    // A future reminder that a run not in update mode is expected to delete.
    ASSERT_TRUE(m_store.SetQword(platform::Hive::User, "SOFTWARE\\Ombra\\InstallOmbra",
                                 "RemindTime", 4'000'000'000ULL));
    // Elevated already (as root) or not, a run on page 0 without the check
    // either shows the wizard or relaunches; "/Finish" needs no rights, and
    // unattended the finish page ends the run by itself.
    EXPECT_EQ(RunInstallOmbra({"/Finish", "/QUIET"}), 0);
    EXPECT_FALSE(
        m_store.QueryValue(platform::Hive::User, "SOFTWARE\\Ombra\\InstallOmbra", "RemindTime"));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(" Installer file version is 7.0.0.0. Installer product version "
                               "is 7.0.0.0"));
    EXPECT_THAT(log, HasSubstr("_LoadGraphics() using 1033."));
}

// One stored RemindTime value, or none, with the snooze result expected for it and a label for
// failures.
struct SnoozeCase {
    std::optional<platform::SettingsValue> value;
    bool snoozed;
    const char* what;
};

TEST_F(StartupProcessTest, SnoozeNeedsAQwordNotEarlierThanNow) {
    AppHarness harness;
    // The app is only constructed; IsUpdateSnoozed and ClearUpdateReminder work on the stored
    // value under ProgramKey without InitInstance.
    CInstallOmbraApp app(harness.Services(), {});
    const std::string key = app.ProgramKey();
    // Times are compared with harness.now: equal counts as snoozed, one second earlier does not,
    // and a DWORD never counts, whatever its value.
    const SnoozeCase cases[] = {
        {std::nullopt, false, "missing"},
        {platform::SettingsValue{platform::ValueType::Qword, uint64_t(harness.now + 1)}, true,
         "future"},
        {platform::SettingsValue{platform::ValueType::Qword, uint64_t(harness.now)}, true, "now"},
        {platform::SettingsValue{platform::ValueType::Qword, uint64_t(harness.now - 1)}, false,
         "past"},
        {platform::SettingsValue{platform::ValueType::Dword, uint32_t(4'000'000'000U)}, false,
         "wrong type"},
    };
    for (const auto& c : cases) {
        // Each case starts with no stored value.
        m_store.DeleteValue(platform::Hive::User, key, "RemindTime");
        if (c.value) {
            ASSERT_TRUE(m_store.SetValue(platform::Hive::User, key, "RemindTime", *c.value));
        }
        EXPECT_EQ(app.IsUpdateSnoozed(), c.snoozed) << c.what;
    }
    // The first clear deletes the DWORD left by the last case and returns true; the second finds
    // nothing and returns false.
    EXPECT_TRUE(app.ClearUpdateReminder());
    EXPECT_FALSE(app.ClearUpdateReminder());
}

TEST_F(StartupProcessTest, NoSnoozeOptionDeletesTheReminderInUpdateMode) {
    AppHarness harness;
    CInstallOmbraApp app(harness.Services(), {"/U", "/NS"});
    // A reminder 100 seconds ahead would snooze, but with /NS the update run deletes it and goes
    // on to the wizard.
    ASSERT_TRUE(m_store.SetQword(platform::Hive::User, app.ProgramKey(), "RemindTime",
                                 static_cast<uint64_t>(harness.now + 100)));
    EXPECT_FALSE(app.InitInstance());
    EXPECT_FALSE(app.IsUpdateSnoozed());
    EXPECT_EQ(harness.shell->m_nDialogRuns, 1);
    app.ExitInstance();
}

} // namespace
} // namespace ombra::test
