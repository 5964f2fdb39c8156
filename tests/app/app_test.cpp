/*
 * Drives CInstallOmbraApp through its start-up with the harness's fake shell, drives and system
 * facts plus a recording launcher, then checks the fields the app sets and the lines it writes to
 * the sandbox's UTF-16 log. MakeApp builds each app from fresh harness services, but the fakes are
 * shared pointers, so a change to m_harness before the call shapes that app. Started repeats the
 * first two steps of InitInstance, loading resources and then reading the command line, and
 * expects both to succeed. The later tests run InitInstance and ExitInstance whole and read what
 * the shell recorded: messages, icons and dialog runs.
 */
#include "app/AppCommandLine.h"
#include "app/InstallOmbraApp.h"
#include "resources/StringTable.h"
#include "tests/app/AppFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// Starts processes for real, or only records them.
class RecordingLauncher : public platform::CProcessLauncher {
public:
    // The program and arguments are recorded before anything else, so a test can see what would
    // have been started even in a dry run; a dry run returns a made-up pid and leaves m_pid and
    // error untouched.
    std::optional<pid_t> Start(const fs::path& program, const std::vector<std::string>& args,
                               int* error) override {
        m_program = program;
        m_args = args;
        if (m_bDryRun) {
            return 424242;
        }
        // Outside a dry run the base launcher really starts the process, and its result is kept in
        // m_pid.
        m_pid = platform::CProcessLauncher::Start(program, args, error);
        return m_pid;
    }
    bool m_bDryRun = false;
    fs::path m_program;
    std::vector<std::string> m_args;
    std::optional<pid_t> m_pid;
};

class AppTest : public SandboxTest {
protected:
    // The launcher is set after the harness fills the services, so every app in a test shares
    // m_launcher and its recordings outlive each app.
    std::unique_ptr<CInstallOmbraApp> MakeApp(std::vector<std::string> args) {
        CAppServices services = m_harness.Services();
        services.launcher = m_launcher;
        return std::make_unique<CInstallOmbraApp>(std::move(services), std::move(args));
    }

    // Start-up up to the command line, as InitInstance does it.
    std::unique_ptr<CInstallOmbraApp> Started(std::vector<std::string> args) {
        auto app = MakeApp(std::move(args));
        // A result of 0 from _LoadResources counts as success here.
        EXPECT_EQ(app->_LoadResources(), 0);
        EXPECT_TRUE(app->_ProcessCommandLine());
        return app;
    }

    std::string LogText() {
        // All apps in one test append to this one file, so log checks may see lines from several
        // runs.
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    std::string DefaultFolder() { return (m_sandbox.SystemRoot() / "opt/Ombra").string(); }

    AppHarness m_harness;
    std::shared_ptr<RecordingLauncher> m_launcher = std::make_shared<RecordingLauncher>();
};

// One command line with the start page, skip-check flag and elevation need it should produce.
struct StartCase {
    std::vector<std::string> args;
    int page;
    bool skipCheck;
    bool requiresElevation;
};

TEST_F(AppTest, StartPageFromCommandLine) {
    // For example, /Finish always gives page 5 with no check and no elevation, even with
    // /SKIPCHECK, while /U keeps the default page 9 but needs no elevation.
    const StartCase cases[] = {
        {{}, 9, false, true},
        {{"/SKIPCHECK"}, 0, true, true},
        {{"/Finish"}, 5, false, false},
        {{"/Finish", "/SKIPCHECK"}, 5, false, false},
        {{"/PAGE", "3"}, 3, true, true},
        {{"/U"}, 9, false, false},
        {{"/Page", "10", "/R"}, 10, true, true},
    };
    for (const auto& c : cases) {
        auto app = Started(c.args);
        EXPECT_EQ(app->m_nStartPage, c.page) << ::testing::PrintToString(c.args);
        EXPECT_EQ(app->m_bSkipCheck, c.skipCheck) << ::testing::PrintToString(c.args);
        EXPECT_EQ(app->m_bRequiresElevation, c.requiresElevation)
            << ::testing::PrintToString(c.args);
    }
    // Each case's app logs its own start page, so the single log holds the line for /SKIPCHECK
    // (page 0) and the one for /PAGE 3.
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("We will be checking for installer updates"));
    EXPECT_THAT(log,
                HasSubstr("IsSkipCheckDetected() returned true, we will be starting on page 0"));
    EXPECT_THAT(log,
                HasSubstr("IsSkipCheckDetected() returned false, we will be starting on page 3"));
}

struct VendorCase {
    const char* exe;
    std::vector<std::string> args;
    const char* vendor;
    bool overridden;
    int productCode;
};

TEST_F(AppTest, VendorAndEditionFromNameAndOptions) {
    // The markers in the executable name are matched whatever their case ("BeTa"); /SVEN replaces
    // the beta vendor, /B acts like a beta name, and only an OMU marker changes the product code
    // to 411.
    const VendorCase cases[] = {
        {"/media/InstallOmbra", {}, "Kelvane", false, 405},
        {"/media/InstallOmbraBeTa", {}, "KelvaneBeta", true, 405},
        {"/media/InstallOmbraBeta", {"/SVEN", "Acme"}, "Acme", true, 405},
        {"/media/InstallOmbra", {"/B"}, "KelvaneBeta", true, 405},
        {"/media/InstallOmbraOMU", {}, "Kelvane", false, 411},
        {"/media/InstallOmbraOMT_omu", {}, "Kelvane", false, 405},
        // Dots inside the name are not an extension: the markers after them count.
        {"/media/InstallOmbra-7.0-OMU", {}, "Kelvane", false, 411},
        {"/media/InstallOmbra-7.0-beta", {}, "KelvaneBeta", true, 405},
        {"/media/InstallOmbra-7.0-OMU.exe", {}, "Kelvane", false, 411},
        {"/media/InstallOmbra.OMU.run", {}, "Kelvane", false, 411},
    };
    for (const auto& c : cases) {
        // The fake system is shared with the harness, so the new path reaches the app built on the
        // next line.
        m_harness.system->m_exe = c.exe;
        auto app = Started(c.args);
        EXPECT_EQ(app->m_strPylonVendor, c.vendor) << c.exe;
        EXPECT_EQ(app->m_bVendorOverridden, c.overridden) << c.exe;
        EXPECT_EQ(app->m_nNewProductCode, c.productCode) << c.exe;
    }
}

TEST_F(AppTest, ProxyVersionPackageAndFolderReachTheRunState) {
    // Every text switch is given at once, so the test shows each value landing in its own field
    // with no switch taking another's value.
    auto app = Started({"/PROXYSERVER",
                        "proxy.lan",
                        "/PROXYPORT",
                        "3128",
                        "/PROXYUSER",
                        "alice",
                        "/PROXYPASSWORD",
                        "pw",
                        "/PROXYAUTHTYPE",
                        "NTLM",
                        "/SVER",
                        "7.0.1.2",
                        "/MSI",
                        "/tmp/p.msi",
                        "/I",
                        "/home/u/Apps",
                        "/demo",
                        "4",
                        "/NL",
                        "/R"});
    EXPECT_TRUE(app->m_bUseProxy);
    EXPECT_EQ(app->m_strProxyServer, "proxy.lan");
    EXPECT_EQ(app->m_strProxyPort, "3128");
    EXPECT_TRUE(app->m_bProxyUserGiven);
    EXPECT_EQ(app->m_strProxyUser, "alice");
    EXPECT_EQ(app->m_strProxyPassword, "pw");
    EXPECT_EQ(app->m_strProxyAuthType, "NTLM");
    EXPECT_EQ(app->m_strInstalledVersion, "7.0.1.2");
    EXPECT_TRUE(app->m_bMsiGiven);
    EXPECT_EQ(app->m_strMsi, "/tmp/p.msi");
    EXPECT_EQ(app->m_strInstallPath, "/home/u/Apps");
    EXPECT_EQ(app->m_nDemo, 4);
    EXPECT_TRUE(app->m_bNoLaunch);
    EXPECT_TRUE(app->m_bRestarting);
    EXPECT_THAT(LogText(), HasSubstr("Re-setting PYLON version: 7.0.1.2"));
}

// A package named relative to the folder the program starts in is that
// folder's, though the installer later runs elsewhere.
class AppMendsTest : public AppTest {};

TEST_F(AppMendsTest, ARelativePackageIsMadeAbsoluteWhenRead) {
    // A relative package is joined to the current folder and normalised, so "./sub/../pkg.msi"
    // becomes here/pkg.msi; an absolute one is kept as given.
    const fs::path here = fs::current_path();
    struct Case {
        const char* given;
        fs::path expected;
    };
    for (const Case& c :
         {Case{"pkg.msi", here / "pkg.msi"}, Case{"./sub/../pkg.msi", here / "pkg.msi"},
          Case{"/tmp/pkg.msi", "/tmp/pkg.msi"}}) {
        SCOPED_TRACE(c.given);
        auto app = Started({"/MSI", c.given});
        EXPECT_TRUE(app->m_bMsiGiven);
        EXPECT_EQ(app->m_strMsi, c.expected.string());
    }
}

TEST_F(AppMendsTest, TheToolkitsOwnReasonReplacesTheGeneralMessage) {
    // With a reason from the toolkit, that text is the only message shown, and ExitInstance then
    // reports failure with a non-zero code.
    m_harness.shell->m_bInitialises = false;
    m_harness.shell->m_strFailure = "There is no display; InstallOmbra /QUIET needs none.";
    auto app = MakeApp({});
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.shell->m_messages,
              std::vector<std::string>{"There is no display; InstallOmbra /QUIET needs none."});
    EXPECT_NE(app->ExitInstance(), 0);
}

TEST_F(AppTest, HelpShowsUsageAndEndsStartUp) {
    // Two help switches still give exactly one usage message with a question icon, no dialog, and
    // a normal exit code of 0.
    auto app = MakeApp({"/?", "/H"});
    EXPECT_FALSE(app->InitInstance());
    ASSERT_EQ(m_harness.shell->m_messages.size(), 1u);
    EXPECT_EQ(m_harness.shell->m_messages[0], resources::String(resources::IDS_USAGE));
    EXPECT_EQ(m_harness.shell->m_icons[0], IAppShell::Icon::Question);
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 0);
    EXPECT_EQ(app->ExitInstance(), 0);
}

TEST_F(AppTest, ToolkitFailureShowsTheMessageAndEnds) {
    // Without a reason from the toolkit, the app's general start-up failure message is shown
    // instead.
    m_harness.shell->m_bInitialises = false;
    auto app = MakeApp({});
    EXPECT_FALSE(app->InitInstance());
    ASSERT_EQ(m_harness.shell->m_messages.size(), 1u);
    EXPECT_THAT(m_harness.shell->m_messages[0], HasSubstr("was not able to initalize"));
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 0);
    EXPECT_NE(app->ExitInstance(), 0);
}

TEST_F(AppTest, StartUpRunsTheDialogAndLogsEachStep) {
    // Already elevated, so no rights are asked; InitInstance returns false once the single dialog
    // run is over, and exit still reports 0.
    m_harness.system->m_bElevated = true;
    auto app = MakeApp({"/SKIPCHECK", "/PROXYSERVER", "p", "/PROXYPASSWORD", "Secret-77"});
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
    EXPECT_EQ(app->ExitInstance(), 0);
    app.reset();

    const std::string log = LogText();
    // The logged command line starts with the fake system's executable path, and the password
    // value is shown as eight stars whatever its length.
    EXPECT_THAT(log,
                HasSubstr("Running InstallOmbra with cmdline: /opt/setup/InstallOmbra /SKIPCHECK "
                          "/PROXYSERVER p "
                          "/PROXYPASSWORD ********"));
    EXPECT_THAT(log, Not(HasSubstr("Secret-77")));
    EXPECT_THAT(log, HasSubstr("Couldn't get product version from resources."));
    EXPECT_THAT(log, HasSubstr("Thread UI language is now: 1033"));
    EXPECT_THAT(log, HasSubstr("_LoadGraphics() using 1033."));
    EXPECT_THAT(log, HasSubstr("CInstallOmbraApp::ExitInstance:\tExiting"));
    // Start-up leaves the Setup folder under the sandbox's data home.
    EXPECT_TRUE(fs::is_directory(m_sandbox.DataHome() / "Ombra/Setup"));
}

TEST_F(AppTest, SkipCheckWithoutRightsAsksForThemAndStaysTheUsersRun) {
    // Granted: the helper is up, the wizard runs in this process as the
    // user, and nothing is relaunched.
    m_launcher->m_bDryRun = true;
    // The dry run keeps the launcher from starting anything real if the app tries a relaunch.
    auto app = MakeApp({"/SKIPCHECK"});
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.rightsAsked, 1);
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
    EXPECT_FALSE(app->m_bRelaunchAtExit);
    // The app reports itself elevated once the helper is up, although the fake system still
    // answers that the process is not.
    EXPECT_TRUE(app->IsProcessElevated());
    EXPECT_EQ(app->ExitInstance(), 0);
    // An empty recorded program shows no relaunch was attempted.
    EXPECT_EQ(m_launcher->m_program, "");

    // Refused: no wizard, a message, and the run fails.
    m_harness.grantRights = false;
    // The shell is shared by both apps, so the dialog count is cleared; its messages are not,
    // hence the check on the last one.
    m_harness.shell->m_nDialogRuns = 0;
    app.reset();
    app = MakeApp({"/SKIPCHECK"});
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 0);
    EXPECT_FALSE(app->m_bRelaunchAtExit);
    // A refused request ends the run with kQuietFailed rather than a plain non-zero code.
    EXPECT_EQ(app->ExitInstance(), CInstallOmbraApp::kQuietFailed);
    EXPECT_EQ(m_launcher->m_program, "");
    ASSERT_FALSE(m_harness.shell->m_messages.empty());
    EXPECT_THAT(m_harness.shell->m_messages.back(), HasSubstr("needs administrator rights"));
    EXPECT_THAT(LogText(), HasSubstr("Administrator rights could not be obtained: the test "
                                     "refused them"));
}

} // namespace
} // namespace ombra::test
