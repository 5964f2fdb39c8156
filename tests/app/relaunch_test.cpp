/*
 * Checks the two command lines the app builds for a later run: BuildRelaunchArguments for an
 * immediate relaunch, and BuildRestartCommand, which SetupRunOnce stores as an entry for the run
 * after a reboot. Each test creates an app through Started, which loads resources before
 * processing the command line, then compares the built text, the stored entry and the UTF-16 log.
 * Vendor and version are filled in with defaults when none are given, and the proxy password is
 * kept out of every command and the log. One restart command is split and parsed back with
 * CAppCommandLine to show that every option it carries survives.
 */
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"
#include "tests/app/AppFixture.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// clang-format off
const std::vector<std::string> kEveryOption = {
    "/demo", "2", "/NL", "/U", "/SKIPCHECK", "/R",
    "/PROXYSERVER", "proxy.lan", "/PROXYUSER", "alice", "/PROXYPASSWORD", "Pa55-word",
    "/PROXYPORT", "3128", "/PROXYAUTHTYPE", "NTLM",
    "/MSI", "/tmp/pkg.msi", "/SVEN", "Acme", "/SVER", "7.0.1.2",
    "/I", "/home/u/Apps/Ombra/", "/PAGE", "3"};
// clang-format on

class RelaunchTest : public SandboxTest {
protected:
    // Resources load before the command line is processed, and both are expected to succeed before
    // any command is built.
    std::unique_ptr<CInstallOmbraApp> Started(std::vector<std::string> args) {
        auto app = std::make_unique<CInstallOmbraApp>(m_harness.Services(), std::move(args));
        EXPECT_EQ(app->_LoadResources(), 0);
        EXPECT_TRUE(app->_ProcessCommandLine());
        return app;
    }
    std::string LogText() {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }
    AppHarness m_harness;
};

TEST_F(RelaunchTest, ArgumentTextWithDefaults) {
    auto app = Started({});
    // With no options the text still begins with a blank and carries page 9 with the default
    // vendor and version.
    EXPECT_EQ(app->BuildRelaunchArguments(""), " /PAGE 9 /SVEN Kelvane /SVER 6.0.0.0");
}

TEST_F(RelaunchTest, ArgumentTextWithEveryOption) {
    auto app = Started(kEveryOption);
    // The password is not part of the text; it travels in the hand-over file.
    EXPECT_EQ(app->BuildRelaunchArguments(""),
              " /PAGE 3 /demo 2 /NL /U /SKIPCHECK /R /PROXYSERVER proxy.lan /PROXYUSER alice"
              " /PROXYPORT 3128 /PROXYAUTHTYPE NTLM /MSI /tmp/pkg.msi /SVEN Acme /SVER 7.0.1.2"
              " /I \"/home/u/Apps/Ombra/\"");
}

TEST_F(RelaunchTest, RestartCommandWithDefaults) {
    m_harness.system->m_exe = "/home/u/Downloads/InstallOmbra";
    auto app = Started({});
    // The restart reason picks the extra words: 2 adds /Finish and 0 adds none, while the call
    // with true as first argument adds /Page 10 /R although the reason is still 0.
    app->m_nRestartReason = 2;
    EXPECT_EQ(app->BuildRestartCommand(false, "KVMetric", "CPageRestart::_SetupRunOnce"),
              "/home/u/Downloads/InstallOmbra /Finish /SVEN Kelvane /SVER 6.0.0.0");
    app->m_nRestartReason = 0;
    EXPECT_EQ(app->BuildRestartCommand(false, "KVMetric", "CPageRestart::_SetupRunOnce"),
              "/home/u/Downloads/InstallOmbra /SVEN Kelvane /SVER 6.0.0.0");
    EXPECT_EQ(app->BuildRestartCommand(true, "PageRequirements", "CPageRequirements::SetupRunOnce"),
              "/home/u/Downloads/InstallOmbra /Page 10 /R /SVEN Kelvane /SVER 6.0.0.0");
    // Each log line carries the two caller names passed to BuildRestartCommand, separated by tabs.
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Adding /Finish to the restart command. After reboot will start "
                               "with the Finish page"));
    EXPECT_THAT(log,
                HasSubstr("PageRequirements\tCPageRequirements::SetupRunOnce:\tAdding /Page 10 "
                          "to the restart command. After reboot will start with the WINNOW "
                          "pagein a post reboot state"));
}

TEST_F(RelaunchTest, RestartCommandCarriesEmptyVendorAndVersion) {
    auto app = Started({});
    // With vendor and version cleared, both switches are still written, each followed by an empty
    // value; the program path is the harness default.
    app->m_strPylonVendor.clear();
    app->m_strInstalledVersion.clear();
    EXPECT_EQ(app->BuildRestartCommand(false, "KVMetric", "CPageRestart::_SetupRunOnce"),
              "/opt/setup/InstallOmbra /SVEN  /SVER ");
}

TEST_F(RelaunchTest, RestartCommandWithEveryOptionReadsBack) {
    // The program path here has a blank in it, yet the expected command names a different program,
    // so with these options the running program's path is not used.
    m_harness.system->m_exe = "/opt/Kelvane Software/Setup/InstallOmbra";
    auto app = Started(kEveryOption);
    app->m_nRestartReason = 1;
    const std::string command =
        app->BuildRestartCommand(false, "KVMetric", "CPageRestart::_SetupRunOnce");
    // Unlike the relaunch text, the restart switches come first, /PROXYAUTHTYPE becomes
    // /PROXYAUTHENTICATION, /U becomes /u, /NL, /MSI, /PAGE 3 and the password are dropped, and
    // the install folder loses its trailing slash.
    EXPECT_EQ(command,
              "/opt/Ombra/Setup/InstallOmbra /Page 10 /R /SVEN Acme /SVER 7.0.1.2 /PROXYUSER alice"
              " /PROXYPORT 3128 /PROXYSERVER proxy.lan /PROXYAUTHENTICATION NTLM /demo 2 "
              " /I \"/home/u/Apps/Ombra\" /u /SKIPCHECK");
    // The trailing slash went from the run state's folder itself.
    EXPECT_EQ(app->m_strInstallPath, "/home/u/Apps/Ombra");

    // The next run reads every option back.
    auto words = platform::SplitCommandLine(command);
    // The first word is the program, so parsing starts at the second.
    CAppCommandLine next;
    next.Parse(std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(next.m_nPage, 10);
    EXPECT_TRUE(next.m_bRestarting);
    EXPECT_EQ(next.m_strVendor, "Acme");
    EXPECT_EQ(next.m_strVersion, "7.0.1.2");
    EXPECT_EQ(next.m_strProxyUser, "alice");
    EXPECT_EQ(next.m_strProxyPort, "3128");
    EXPECT_EQ(next.m_strProxyServer, "proxy.lan");
    EXPECT_EQ(next.m_strProxyAuthType, "NTLM");
    EXPECT_EQ(next.m_nDemo, 2);
    EXPECT_EQ(next.m_strInstallFolder, "/home/u/Apps/Ombra");
    // The lowercase /u is read back as the update flag.
    EXPECT_TRUE(next.m_bUpdate);
    EXPECT_TRUE(next.m_bSkipCheck);
}

TEST_F(RelaunchTest, ProgramPathWithBlanksIsQuoted) {
    m_harness.system->m_exe = "/media/My Stick/InstallOmbra";
    auto app = Started({});
    const std::string command =
        app->BuildRestartCommand(false, "KVMetric", "CPageRestart::_SetupRunOnce");
    // The whole path comes back as one word, so the command quotes a program path with blanks.
    EXPECT_EQ(platform::SplitCommandLine(command)[0], "/media/My Stick/InstallOmbra");
}

TEST_F(RelaunchTest, RunOnceEntryHoldsTheCommandButNotThePassword) {
    m_harness.system->m_exe = "/home/u/Downloads/InstallOmbra";
    auto app = Started(
        {"/PROXYSERVER", "proxy.lan", "/PROXYUSER", "alice", "/PROXYPASSWORD", "Pa55-word"});
    app->m_nRestartReason = 1;
    ASSERT_TRUE(app->SetupRunOnce(false, "KVMetric", "CPageRestart::_SetupRunOnce"));

    platform::CRunOnce runOnce(OMBRA_RUNONCE_EXE);
    const auto stored = runOnce.Read("Ombra Setup");
    ASSERT_TRUE(stored);
    // Proxy port 8080 and BASIC are filled in although not given, and the password is absent from
    // the stored command.
    EXPECT_EQ(*stored, "/home/u/Downloads/InstallOmbra /Page 10 /R /SVEN Kelvane /SVER 6.0.0.0 "
                       "/PROXYUSER alice /PROXYPORT 8080 /PROXYSERVER proxy.lan "
                       "/PROXYAUTHENTICATION BASIC");
    struct stat st {};
    ASSERT_EQ(::stat(platform::CRunOnce::EntryPath("Ombra Setup")->c_str(), &st), 0);
    // The stored entry is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto handover = app->HandoverFile();
    ASSERT_TRUE(handover);
    ASSERT_EQ(::stat(handover->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The hand-over holds the user and the password on two lines, with no trailing newline.
    EXPECT_EQ(ReadFile(*handover), "alice\nPa55-word");

    app.reset();
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Writing to RunOnce Key: /home/u/Downloads/InstallOmbra /Page 10"));
    // A failure to remove the origin attribute from the program is only logged, since SetupRunOnce
    // still returned true.
    EXPECT_THAT(log, HasSubstr("Could not find/delete, the alternate data stream from "
                               "'/home/u/Downloads/InstallOmbra:user.xdg.origin.url'"));
    EXPECT_THAT(log, Not(HasSubstr("Pa55-word")));
}

TEST_F(RelaunchTest, AnEntryThatCannotBeWrittenIsAFailure) {
    // Each case blocks a different step of writing the autostart entry and names the log line
    // expected for it.
    const fs::path autostart = m_sandbox.ConfigHome() / "autostart";
    const struct {
        const char* what;
        std::function<void()> block;
        const char* logged;
    } cases[] = {
        {"the folder is a file",
         [&] {
             fs::create_directories(autostart.parent_path());
             // A plain file stands where the autostart folder should be, so the folder cannot be
             // opened.
             WriteFile(autostart, "");
         },
         "Unable to open the RunOnce autostart folder."},
        {"the entry is a folder",
         [&] { fs::create_directories(autostart / "Ombra Setup.desktop/inside"); },
         "Unable to write the RunOnce entry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the autostart path, so the previous case's block does not
        // decide the result.
        fs::remove_all(autostart);
        c.block();
        auto app = Started({});
        app->m_nRestartReason = 1;
        EXPECT_FALSE(app->SetupRunOnce(false, "KVMetric", "CPageRestart::_SetupRunOnce"));
        app.reset();
        EXPECT_THAT(LogText(),
                    HasSubstr(std::string("KVMetric\tCPageRestart::_SetupRunOnce:\t") + c.logged));
    }
}

} // namespace
} // namespace ombra::test
