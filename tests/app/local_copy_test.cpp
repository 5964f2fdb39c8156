// The program started from a drive that is not fixed copies itself to the
// setup folder and carries on from there, in a new process.
#include "app/InstallOmbraApp.h"
#include "tests/app/AppFixture.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// Upper bound on each wait for a relaunched child, so a child that never ends makes the wait
// return instead of stalling the test.
constexpr auto kBound = std::chrono::seconds(60);

// Starts processes for real and remembers the last one.
class RememberingLauncher : public platform::CProcessLauncher {
public:
    // Records the program path before starting and keeps the pid exactly as the base launcher
    // returns it, so a start that fails leaves m_pid empty and the tests can tell a relaunch from
    // a run in place.
    std::optional<pid_t> Start(const fs::path& program, const std::vector<std::string>& args,
                               int* error) override {
        m_program = program;
        m_pid = platform::CProcessLauncher::Start(program, args, error);
        return m_pid;
    }
    fs::path m_program;
    std::optional<pid_t> m_pid;
};

// SetUp builds a removable medium whose program is the test child, and MakeApp puts the
// remembering launcher into the app's services, so each test can see whether anything was started
// and what.
class LocalCopyTest : public SandboxTest {
protected:
    void SetUp() override {
        // The "stick": the program (a child that reports its arguments) and a
        // runtime setup in its Install folder.
        m_media = m_sandbox.Root() / "media/stick";
        // The Install folder holds one runtime setup that must be copied and one other file that
        // must not, so the tests can check that the copy is selective.
        fs::create_directories(m_media / "Install");
        fs::copy_file(TEST_CHILD_EXE, m_media / "InstallOmbra");
        WriteFile(m_media / "Install/dotNetFx40_Client_x86_x64.exe", "runtime setup");
        WriteFile(m_media / "Install/readme.txt", "not copied");
        m_harness.system->m_exe = m_media / "InstallOmbra";
        // A removable drive is what calls for the copy; tests that want the program to run where
        // it is override this after SetUp.
        m_harness.drives->m_type = platform::DriveType::Removable;
        m_childOut = m_sandbox.Root() / "child.out";
        // The child writes the arguments it received to this file, one per line, so the test can
        // read what the relaunched process was given.
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_OUT", m_childOut.string());
    }

    std::unique_ptr<CInstallOmbraApp> MakeApp(std::vector<std::string> args) {
        // Services are taken afresh from the harness each time and only the launcher is replaced,
        // so changes a test makes to the harness before this call are seen by the app.
        CAppServices services = m_harness.Services();
        services.launcher = m_launcher;
        return std::make_unique<CInstallOmbraApp>(std::move(services), std::move(args));
    }

    // The target of the copy under the sandbox's data home; only the copy creates it, so its
    // absence shows that nothing was copied.
    fs::path SetupFolder() { return m_sandbox.DataHome() / "Ombra/Setup"; }

    AppHarness m_harness;
    std::shared_ptr<RememberingLauncher> m_launcher = std::make_shared<RememberingLauncher>();
    fs::path m_media;
    fs::path m_childOut;
};

TEST_F(LocalCopyTest, CopiesItselfAndRelaunchesWithTheSameOptions) {
    auto app = MakeApp({"/SKIPCHECK", "/SVEN", "Acme", "/I", "/home/u/Apps"});
    // InitInstance returns false because this process hands over to the relaunched copy, which is
    // also why no dialog run is counted.
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 0);
    EXPECT_EQ(app->m_strInstallAppPath, (SetupFolder() / "InstallOmbra").string());

    ASSERT_TRUE(m_launcher->m_pid);
    EXPECT_EQ(m_launcher->m_program, SetupFolder() / "InstallOmbra");
    EXPECT_EQ(m_harness.shell->m_nEndedWith, CInstallOmbraApp::kRelaunchedResult);
    ASSERT_EQ(m_launcher->Wait(*m_launcher->m_pid, kBound), 0);
    EXPECT_EQ(ReadFile(m_childOut), "argc=9\n/PAGE\n0\n/SKIPCHECK\n/SVEN\nAcme\n/SVER\n6.0.0.0\n"
                                    "/I\n/home/u/Apps\n");

    struct stat st {};
    ASSERT_EQ(::stat((SetupFolder() / "InstallOmbra").c_str(), &st), 0);
    // The copy must keep the owner's execute bit, or the launcher could not start it.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(ReadFile(SetupFolder() / "dotNetFx40_Client_x86_x64.exe"), "runtime setup");
    // Only the runtime setup comes across from Install, so the folder is not copied as a whole.
    EXPECT_FALSE(fs::exists(SetupFolder() / "readme.txt"));

    // The new instance can take the single-instance lock at once.
    app->ExitInstance();
    // Taking the lock with the app's own runtime folder and name shows that ExitInstance released
    // it, so the relaunched instance is not turned away as a second instance.
    platform::CSingleInstance next(m_sandbox.RuntimeDir(), CInstallOmbraApp::kSingleInstanceName);
    EXPECT_TRUE(next.Acquire());
}

TEST_F(LocalCopyTest, FixedDriveRunsInPlace) {
    // On a fixed drive the program runs where it is: the wizard runs once, nothing is launched and
    // the setup folder stays empty.
    m_harness.drives->m_type = platform::DriveType::Fixed;
    auto app = MakeApp({"/SKIPCHECK"});
    // Set so that the run goes on to the wizard, keeping the dialog count at one.
    m_harness.system->m_bElevated = true;
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
    EXPECT_FALSE(m_launcher->m_pid);
    EXPECT_FALSE(fs::exists(SetupFolder() / "InstallOmbra"));
    app->ExitInstance();
}

TEST_F(LocalCopyTest, CopyInTheSetupFolderOnANetworkHomeCarriesOn) {
    // The home folder itself is on a network share: the copy started from
    // the setup folder must not copy itself again and relaunch for ever.
    m_harness.drives->m_type = platform::DriveType::Remote;
    // The program already sits in the setup folder, on a drive type that would otherwise call for
    // a copy.
    fs::create_directories(SetupFolder());
    fs::copy_file(TEST_CHILD_EXE, SetupFolder() / "InstallOmbra");
    m_harness.system->m_exe = SetupFolder() / "InstallOmbra";
    m_harness.system->m_bElevated = true;
    auto app = MakeApp({"/PAGE", "0", "/SKIPCHECK"});
    EXPECT_FALSE(app->InitInstance());
    // No launch here is what stops endless relaunching: a copy that already runs from the setup
    // folder goes on in place.
    EXPECT_FALSE(m_launcher->m_pid);
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
    app->ExitInstance();
}

TEST_F(LocalCopyTest, FailedCopyIsLoggedAndTheRunGoesOn) {
    // A folder where the copy should go makes the copy fail.
    fs::create_directories(SetupFolder() / "InstallOmbra");
    m_harness.system->m_bElevated = true;
    auto app = MakeApp({"/SKIPCHECK"});
    EXPECT_FALSE(app->InitInstance());
    // The failed copy does not end the run: nothing is launched and the wizard still runs from the
    // medium.
    EXPECT_FALSE(m_launcher->m_pid);
    EXPECT_EQ(m_harness.shell->m_nDialogRuns, 1);
    app->ExitInstance();
    // The app is destroyed before its UTF-16 log is read.
    app.reset();
    // The logged line names both the source on the medium and the target in the setup folder.
    EXPECT_THAT(ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"),
                HasSubstr("Unable to copy installer exe from " +
                          (m_media / "InstallOmbra").string() + " to " +
                          (SetupFolder() / "InstallOmbra").string()));
}

TEST_F(LocalCopyTest, ProxyPasswordTravelsOutsideTheCommandLine) {
    auto app = MakeApp({"/SKIPCHECK", "/PROXYSERVER", "proxy.lan", "/PROXYUSER", "alice",
                        "/PROXYPASSWORD", "Pa55-word"});
    EXPECT_FALSE(app->InitInstance());
    ASSERT_TRUE(m_launcher->m_pid);
    ASSERT_EQ(m_launcher->Wait(*m_launcher->m_pid, kBound), 0);
    const std::string childArgs = ReadFile(m_childOut);
    EXPECT_THAT(childArgs, HasSubstr("/PROXYUSER\nalice\n"));
    // The proxy user is passed on as an argument, but the password text never appears in what the
    // child received.
    EXPECT_THAT(childArgs, Not(HasSubstr("Pa55-word")));
    // The password travels in this hand-over file instead, which must be readable and writable by
    // its owner only (0600).
    const auto handover = app->HandoverFile();
    ASSERT_TRUE(handover);
    struct stat st {};
    ASSERT_EQ(::stat(handover->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    app->ExitInstance();
    app.reset();

    // The relaunched run takes the password and removes the hand-over.
    std::vector<std::string> args;
    std::istringstream lines(childArgs);
    std::string line;
    // The first line is the child's argc line and is skipped; every later line is one argument.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        args.push_back(line);
    }
    // A fixed drive, so the second app processes its arguments without copying itself again.
    m_harness.drives->m_type = platform::DriveType::Fixed;
    CInstallOmbraApp next(m_harness.Services(), args);
    // Resources load first; _ProcessCommandLine then picks up the password from the hand-over.
    ASSERT_EQ(next._LoadResources(), 0);
    ASSERT_TRUE(next._ProcessCommandLine());
    EXPECT_EQ(next.m_strProxyPassword, "Pa55-word");
    // Taking the password deletes the hand-over, so it serves a single run.
    EXPECT_FALSE(fs::exists(*handover));
    EXPECT_THAT(ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"),
                Not(HasSubstr("Pa55-word")));
}

TEST_F(LocalCopyTest, HandoverForAnotherProxyUserIsIgnored) {
    // The default hand-over path under the config home, which the app reads when a proxy user is
    // given.
    const auto handover = m_sandbox.ConfigHome() / "Ombra/proxy-handover";
    fs::create_directories(handover.parent_path());
    // The file is private, but its first line names a proxy user other than the one on the command
    // line, so its password must not be taken.
    WriteFile(handover, "mallory\nnot-yours");
    ::chmod(handover.c_str(), 0600);
    CInstallOmbraApp app(m_harness.Services(), {"/PROXYSERVER", "p", "/PROXYUSER", "alice"});
    ASSERT_EQ(app._LoadResources(), 0);
    ASSERT_TRUE(app._ProcessCommandLine());
    EXPECT_EQ(app.m_strProxyPassword, "");
}

TEST_F(LocalCopyTest, HandoverIsTakenOnlyFromTheProgramsOwnPrivateFile) {
    const fs::path handover = m_sandbox.ConfigHome() / "Ombra/proxy-handover";
    const fs::path elsewhere = m_sandbox.Root() / "elsewhere";
    // Each call builds a fresh app with the same proxy options and reports whether it picked up
    // the password from a hand-over.
    const auto takes = [&] {
        CInstallOmbraApp app(m_harness.Services(), {"/PROXYSERVER", "p", "/PROXYUSER", "alice"});
        EXPECT_EQ(app._LoadResources(), 0);
        EXPECT_TRUE(app._ProcessCommandLine());
        return app.m_strProxyPassword == "pw";
    };
    // Every prepared file carries the matching user and password, so only its path, type, mode or
    // owner can make the app refuse it.
    const auto makeFile = [&](const fs::path& path, unsigned mode) {
        fs::create_directories(path.parent_path());
        WriteFile(path, "alice\npw");
        ::chmod(path.c_str(), mode);
    };
    // Each case prepares the files and names the one that must survive.
    const std::vector<std::pair<std::string, std::function<fs::path()>>> cases = {
        {"a file named by the environment",
         [&] {
             // A path named by this environment variable is not read; the app takes the hand-over
             // only from its own path.
             m_sandbox.SetEnv("OMBRA_PROXY_HANDOVER", elsewhere.string());
             makeFile(elsewhere, 0600);
             return elsewhere;
         }},
        {"a link to a private file",
         [&] {
             makeFile(elsewhere, 0600);
             fs::create_directories(handover.parent_path());
             // The app's own path is a symbolic link to a private file and must not be followed.
             fs::create_symlink(elsewhere, handover);
             return elsewhere;
         }},
        {"readable by others",
         [&] {
             // Mode 0644 lets other users read the file, so it is refused.
             makeFile(handover, 0644);
             return handover;
         }},
        {"someone else's",
         [&] {
             makeFile(handover, 0600);
             // Handing the file to another owner needs root, which is why the loop skips this case
             // for other users.
             EXPECT_EQ(::chown(handover.c_str(), 65534, 65534), 0);
             return handover;
         }},
        {"a folder",
         [&] {
             fs::create_directories(handover);
             return handover;
         }},
    };
    for (const auto& [label, make] : cases) {
        // The case is skipped rather than failed without root, since the chown could not succeed.
        if (label == "someone else's" && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(label);
        // Each case starts with neither path present, and the environment variable is cleared at
        // its end, so no case leaks into the next.
        fs::remove_all(handover.parent_path());
        fs::remove_all(elsewhere);
        // lstat checks the kept path itself without following links.
        const fs::path kept = make();
        struct stat before {};
        ASSERT_EQ(::lstat(kept.c_str(), &before), 0);
        EXPECT_FALSE(takes());
        struct stat after {};
        // A refused file must be left as it was: neither deleted nor changed in mode.
        ASSERT_EQ(::lstat(kept.c_str(), &after), 0) << "deleted";
        EXPECT_EQ(after.st_mode, before.st_mode) << "its mode was changed";
        m_sandbox.SetEnv("OMBRA_PROXY_HANDOVER", std::nullopt);
    }

    // The program's own file is taken and then deleted.
    fs::remove_all(handover.parent_path());
    // With its own path, owner-only mode and the matching user, the file is taken and then
    // removed.
    makeFile(handover, 0600);
    EXPECT_TRUE(takes());
    EXPECT_FALSE(fs::exists(handover));
}

TEST_F(LocalCopyTest, HandoverIsNeverWrittenThroughAPlantedLink) {
    const fs::path elsewhere = m_sandbox.Root() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directories(m_sandbox.ConfigHome());
    // The app's config folder is a link to a folder that others can read, so writing the hand-over
    // through it would put the password there.
    fs::create_symlink(elsewhere, m_sandbox.ConfigHome() / "Ombra");
    CInstallOmbraApp app(m_harness.Services(),
                         {"/PROXYSERVER", "p", "/PROXYUSER", "alice", "/PROXYPASSWORD", "pw"});
    ASSERT_EQ(app._LoadResources(), 0);
    ASSERT_TRUE(app._ProcessCommandLine());
    // SetupRunOnce is the step that writes the hand-over for the next instance.
    app.SetupRunOnce(false, "KVMetric", "CPageRestart::_SetupRunOnce");
    // Nothing lands in the linked folder and its mode is unchanged; the app logs that it could not
    // hand the password over.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"),
                HasSubstr("Unable to hand the proxy password over to the next instance."));
}

} // namespace
} // namespace ombra::test
