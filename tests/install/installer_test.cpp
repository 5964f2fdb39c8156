// The product installer's launch and results, with the testbed's installer
// package as a real child process, real files and the settings store in a
// sandbox.
#include "product/ProductInstaller.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "tests/install/SignedPackage.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Sandbox.h"
#include "trust/EmbeddedSignature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

using product::CInstallerExit;
using product::CProductInstaller;
using product::CProductState;

// Stands in for the user interface: Initialise reports success and every message and the main
// dialog are dropped, so the app object can be built and driven with no window.
class NoShell : public IAppShell {
public:
    bool Initialise() override { return true; }
    void ShowMessage(const std::string&, Icon) override {}
    void RunMainDialog() override {}
};

// Puts argument in place of the first "%s" of the string resource id; a format "A %s B" with "x"
// gives "A x B". The resource is expected to hold "%s".
std::string Formatted(unsigned id, const std::string& argument) {
    const std::string format = resources::String(id);
    const size_t at = format.find("%s");
    return format.substr(0, at) + argument + format.substr(at + 2);
}

// As above for the first "%d", with the code written in decimal: "A %d B" with 1603 gives "A 1603
// B".
std::string Formatted(unsigned id, int code) {
    const std::string format = resources::String(id);
    const size_t at = format.find("%d");
    return format.substr(0, at) + std::to_string(code) + format.substr(at + 2);
}

// Lines come back without their line breaks; a file that cannot be opened gives an empty list,
// since getline fails at once.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Waits, at most for bound, until the process has ended, without reaping
// it: the installer object under test does that.
bool WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
    // A pidfd becomes readable once the process has ended, and polling it does not reap the child
    // the way waitpid would. False when no pidfd can be had, for instance for a pid that is no
    // longer there.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return false;
    }
    pollfd entry{pidfd, POLLIN, 0};
    // The timeout is in milliseconds: 1 means the process ended, 0 that the bound passed, -1 an
    // error.
    const int ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
    ::close(pidfd);
    // Only the exit matters here; the descriptor is closed either way.
    return ready == 1;
}

// Counts this process's open descriptors. The iterator's own directory descriptor is counted too,
// the same way on each call, so two counts taken around an action can be compared to find leaks.
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Each test gets an app on the sandbox with no command line and an installer object bound to it;
// the real testbed installer runs as a child process.
class InstallerTest : public SandboxTest {
protected:
    // The install folder lies inside the sandbox's system root. The payload variable points at the
    // folder of the built product service, and the testbed installer's switches are cleared so
    // that each test sets only the ones it needs.
    InstallerTest() {
        fs::create_directories(m_sandbox.Tmp());
        m_app = std::make_unique<CInstallOmbraApp>(CAppServices::Linux(std::make_shared<NoShell>()),
                                                   std::vector<std::string>{});
        m_app->m_strInstallPath = (m_sandbox.SystemRoot() / "opt/Ombra").string();
        m_installer = std::make_unique<CProductInstaller>(*m_app);
        m_sandbox.SetEnv("OMBRA_PRODUCT_PAYLOAD",
                         fs::path(PRODUCT_SERVICE_EXE).parent_path().string());
        for (const char* name : {"OMBRA_TESTBED_INSTALLER_RESULT", "OMBRA_TESTBED_INSTALLER_LOG",
                                 "OMBRA_TESTBED_INSTALLER_HOLD"}) {
            m_sandbox.SetEnv(name, std::nullopt);
        }
    }

    // An installer-started service writes "READY <pid>" to this file and is not this process's
    // child, so it is ended here by its pid. Without the file or the line, nothing is sent.
    ~InstallerTest() override {
        // The service the installer started runs in a session of its own.
        const std::string out = ReadFile(StateFolder() / "product-service.out");
        int pid = 0;
        if (std::sscanf(out.c_str(), "READY %d", &pid) == 1 && pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }

    platform::ISettingsStore& Settings() { return *m_app->Services().settings; }
    fs::path InstallFolder() const { return m_app->m_strInstallPath; }
    fs::path StateFolder() const { return m_sandbox.SystemRoot() / "var/opt/Ombra"; }
    // The testbed installer writes its command line here, one argument per line; the file's
    // presence shows that the package was started.
    fs::path ArgsFile() const { return InstallFolder() / ".installer-args"; }

    // A bus for the installer to look for the product service on.
    void StartBus() {
        // The bus carries the product service's policy; tests that need the service's name looked
        // up or started call this first.
        m_bus = std::make_unique<PrivateSystemBus>(std::vector<fs::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid());
    }

    // The signed package as the worker leaves a download: in the temporary
    // folder, not executable, trusted through the machine setting.
    fs::path PlaceDownload() {
        // The check only records a failure, so the test goes on to the copy below even when
        // signing failed.
        const SignedPackage& package = SignedPackage::Get();
        EXPECT_FALSE(package.signedPackage.empty()) << "the package could not be signed";
        const fs::path download = m_sandbox.Tmp() / kProductPackageName;
        fs::copy_file(package.signedPackage, download);
        // Read and write for the owner only, as a download arrives: the installer object has to
        // make it runnable itself.
        fs::permissions(download, fs::perms::owner_read | fs::perms::owner_write);
        // The certificate goes into the machine setting that the signature check reads, so the
        // test publisher is trusted.
        EXPECT_TRUE(Settings().SetString(
            platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
            CVInstallHelper::kPublisherCertificatesValue, package.certificate.string()));
        return download;
    }

    // Runs the installer to its end and returns what the page would see.
    CInstallerExit RunToEnd(const fs::path& package) {
        // A launch failure returns a default result, so the caller's checks fail instead of
        // waiting on a process that was never started.
        const auto failure = m_installer->LaunchProductInstaller(package.string());
        EXPECT_EQ(failure, std::nullopt);
        if (failure) {
            return {};
        }
        // The wait does not reap the child, so that EvaluateInstallerExit can still collect its
        // status.
        EXPECT_TRUE(WaitForExit(m_installer->ProcessId(), std::chrono::seconds(60)));
        return m_installer->EvaluateInstallerExit();
    }

    std::unique_ptr<CInstallOmbraApp> m_app;
    std::unique_ptr<CProductInstaller> m_installer;
    std::unique_ptr<PrivateSystemBus> m_bus;
};

// ---- The command line and the package ----

TEST_F(InstallerTest, TheInstallerGetsTheSilentCommandLineWithOrWithoutATrailingSlash) {
    // The same folder is given with and without a trailing slash, and both must reach the
    // installer without one.
    StartBus();
    const std::string folder = (m_sandbox.SystemRoot() / "opt/Ombra").string();
    for (const std::string& given : {folder, folder + "/"}) {
        SCOPED_TRACE(given);
        // Each round starts without the folder, so that the second round has to create it again.
        fs::remove_all(folder);
        m_app->m_strInstallPath = given;
        const CInstallerExit exit = RunToEnd(PlaceDownload());
        ASSERT_EQ(exit.kind, CInstallerExit::Success) << exit.failureText;
        // The package name, "-s", then one argument holding INSTALLDIR and BASTIONAGENT, both
        // quoted, with the agent folder under the install folder.
        EXPECT_THAT(ReadLines(ArgsFile()),
                    ElementsAre(kProductPackageName, "-s",
                                "-vINSTALLDIR=\"" + folder + "\" BASTIONAGENT=\"" + folder +
                                    "/Bastion 10 Agent\" /qn /norestart"));
        EXPECT_TRUE(fs::is_directory(folder + "/Bastion 10 Agent"));
        // What the product's service and the later steps rely on.
        EXPECT_EQ(Settings().GetString(platform::Hive::Machine, product::kServiceKey,
                                       product::kInstallDirValue),
                  folder);
        // After a success the product code 405 counts as installed in the settings.
        EXPECT_TRUE(CVInstallHelper::IsProductCodeInstalled(405, Settings()));
        EXPECT_THAT(ReadFile(StateFolder() / "ServiceConfig.xml"), HasSubstr("SiteID="));
        EXPECT_EQ(ReadFile(StateFolder() / "InstallFolder"), folder);
        // A downloaded package is gone once it has installed.
        EXPECT_FALSE(fs::exists(m_sandbox.Tmp() / kProductPackageName));
    }
}

// With m_bMsiGiven set, the unsigned copy must still run, and the user's file must be left where
// it was.
TEST_F(InstallerTest, APackageGivenOnTheCommandLineRunsUnsignedAndIsKept) {
    StartBus();
    const fs::path given = m_sandbox.Root() / "media" / kProductPackageName;
    fs::create_directories(given.parent_path());
    fs::copy_file(PRODUCT_INSTALLER_EXE, given);
    m_app->m_bMsiGiven = true;
    m_app->m_strMsi = given.string();

    const CInstallerExit exit = RunToEnd(given);
    EXPECT_EQ(exit.kind, CInstallerExit::Success) << exit.failureText;
    EXPECT_TRUE(fs::exists(given));
    EXPECT_TRUE(m_app->m_bProductInstalled);
}

TEST_F(InstallerTest, APackageThatCannotRunFailsTheLaunch) {
    // A given package skips the signature check, so these three fail only because they cannot be
    // run.
    m_app->m_bMsiGiven = true;
    const fs::path folder = m_sandbox.Root() / "a-folder";
    const fs::path notRunnable = m_sandbox.Root() / "not-runnable.bin";
    fs::create_directories(folder);
    WriteFile(notRunnable, "data");
    fs::permissions(notRunnable, fs::perms::owner_read | fs::perms::owner_write);
    // A folder, a file without execute permission and a missing path each give string 276 with the
    // path, and no process id.
    for (const fs::path& package : {folder, notRunnable, m_sandbox.Root() / "missing.bin"}) {
        SCOPED_TRACE(package);
        EXPECT_EQ(m_installer->LaunchProductInstaller(package.string()),
                  Formatted(276, package.string()));
        EXPECT_EQ(m_installer->ProcessId(), -1);
    }
}

TEST_F(InstallerTest, ADownloadedPackageWhoseSignatureFailsIsDeletedAndNeverStarted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"a byte changed",
         [](const fs::path& package) {
             // Flips the lowest bit of the byte at offset 4096, inside the signed content, so the
             // signature no longer matches.
             std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(4096);
             const char byte = static_cast<char>(file.get());
             file.seekp(4096);
             file.put(static_cast<char>(byte ^ 0x01));
         }},
        {"not signed at all",
         [](const fs::path& package) {
             // The unsigned installer under the download's name.
             fs::remove(package);
             fs::copy_file(PRODUCT_INSTALLER_EXE, package);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path package = PlaceDownload();
        c.spoil(package);
        // Either way the launch fails with string 276, the download is deleted, and the args file
        // shows the package never ran.
        EXPECT_EQ(m_installer->LaunchProductInstaller(package.string()),
                  Formatted(276, package.string()));
        EXPECT_FALSE(fs::exists(package));
        EXPECT_EQ(m_installer->ProcessId(), -1);
        EXPECT_FALSE(fs::exists(ArgsFile())) << "the package was started";
    }
}

TEST_F(InstallerTest, AnInstallFolderThatCannotBeCreatedFailsTheLaunch) {
    // A plain file where a folder is needed, so that blocker/Ombra cannot be created.
    WriteFile(m_sandbox.Root() / "blocker", "a file");
    m_app->m_strInstallPath = (m_sandbox.Root() / "blocker/Ombra").string();
    const fs::path package = PlaceDownload();
    // String 277 names the folder that could not be made; the download is kept for a retry.
    EXPECT_EQ(m_installer->LaunchProductInstaller(package.string()),
              Formatted(277, m_app->m_strInstallPath));
    EXPECT_TRUE(fs::exists(package));
}

// An install folder on a file system without the room the product needs
// (a 100 MiB one, where the product asks for 250) fails the launch at once,
// saying what is needed and free; the installer never starts.
class InstallerFaultsTest : public InstallerTest {};

TEST_F(InstallerFaultsTest, AnInstallFolderWithoutRoomFailsTheLaunch) {
    const fs::path small = m_sandbox.Root() / "small";
    fs::create_directories(small);
    // A 100 MiB tmpfs; mounting needs root, and the assertion message says so.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=100m"), 0) << "needs root";
    m_app->m_strInstallPath = (small / "Ombra").string();
    const fs::path package = PlaceDownload();
    const auto failure = m_installer->LaunchProductInstaller(package.string());
    ::umount2(small.c_str(), MNT_DETACH);
    ASSERT_TRUE(failure);
    // The sizes are written with one decimal place: 250 needed and 100 free.
    EXPECT_THAT(*failure, ::testing::StartsWith("The install folder " + m_app->m_strInstallPath +
                                                " has too little free space: Ombra needs at "
                                                "least 250.0 MB and 100.0 MB are free."));
    EXPECT_EQ(m_installer->ProcessId(), -1);
    EXPECT_FALSE(fs::exists(small / "Ombra"));
}

// ---- While it runs, and its result ----

TEST_F(InstallerTest, AHeldInstallerIsStillRunningAndLeavesNothingOpenOnceEnded) {
    // The testbed installer waits until the hold file exists, which keeps it running while the
    // test looks at it.
    StartBus();
    const fs::path hold = m_sandbox.Root() / "release";
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_HOLD", hold.string());
    const fs::path package = PlaceDownload();
    // Counted before the launch, so that the count after the reap shows that no pipe or pidfd was
    // left open.
    const size_t descriptorsBefore = OpenDescriptors();

    ASSERT_EQ(m_installer->LaunchProductInstaller(package.string()), std::nullopt);
    // Only the verified package may be run, and only by its owner.
    EXPECT_EQ(fs::status(package).permissions(), fs::perms::owner_all);
    // The args file shows the child is really running before its state is asked for.
    ASSERT_TRUE(PollUntil([&] { return fs::exists(ArgsFile()); }, std::chrono::seconds(30)));
    // Asking twice shows that asking neither ends nor reaps a running installer.
    for (int tick = 0; tick < 2; ++tick) {
        const CInstallerExit exit = m_installer->EvaluateInstallerExit();
        EXPECT_EQ(exit.kind, CInstallerExit::StillRunning);
    }
    EXPECT_FALSE(m_app->m_bProductInstalled);

    const pid_t pid = m_installer->ProcessId();
    // Writing the hold file lets the installer finish.
    WriteFile(hold, "");
    ASSERT_TRUE(WaitForExit(pid, std::chrono::seconds(60)));
    const CInstallerExit exit = m_installer->EvaluateInstallerExit();
    EXPECT_EQ(exit.kind, CInstallerExit::Success) << exit.failureText;
    // Once its result is collected, the installer object has no process any more.
    EXPECT_EQ(m_installer->ProcessId(), -1);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    // The child has been reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
}

// An installer that a signal ends wrote no result: whatever its exit status
// would have said, it failed fatally.
class InstallerMendsTest : public InstallerTest {};

TEST_F(InstallerMendsTest, AnInstallerKilledByASignalFailsWithAFatalError) {
    StartBus();
    const fs::path hold = m_sandbox.Root() / "release";
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_HOLD", hold.string());
    ASSERT_EQ(m_installer->LaunchProductInstaller(PlaceDownload().string()), std::nullopt);
    ASSERT_TRUE(PollUntil([&] { return fs::exists(ArgsFile()); }, std::chrono::seconds(30)));
    EXPECT_EQ(m_installer->EvaluateInstallerExit().kind, CInstallerExit::StillRunning);

    const pid_t pid = m_installer->ProcessId();
    // SIGKILL gives the child no chance to write a result.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitForExit(pid, std::chrono::seconds(60)));
    const CInstallerExit exit = m_installer->EvaluateInstallerExit();
    // A signal death is reported as a failure with 1603, not as the signal's number.
    EXPECT_EQ(exit.kind, CInstallerExit::Failure);
    EXPECT_EQ(exit.exitCode, 1603);
    EXPECT_FALSE(m_app->m_bProductInstalled);
}

// One exit case: result is the code the testbed installer exits with, log chooses what its log
// holds (none when null), and text builds the expected failure text when the test runs.
struct ExitCase {
    const char* name;
    const char* result;
    const char* log;
    CInstallerExit::Kind kind;
    int code;
    // A function, since the expected text is read from the string resources at run time.
    std::function<std::string()> text;
    bool restart;
};

class InstallerExitTest : public InstallerTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(InstallerExitTest, TheResultCodeDecidesTheOutcome) {
    const ExitCase& c = GetParam();
    StartBus();
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_RESULT", c.result);
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_LOG",
                     c.log ? std::optional<std::string>(c.log) : std::nullopt);
    // Stored under the service key after a success, and must not be stored after a failure.
    m_app->m_strInstallExeName = "InstallOmbra-OMT.exe";
    const fs::path package = PlaceDownload();

    const CInstallerExit exit = RunToEnd(package);
    EXPECT_EQ(exit.kind, c.kind);
    EXPECT_EQ(exit.exitCode, c.code);
    EXPECT_EQ(exit.failureText, c.text());
    EXPECT_EQ(exit.restartNeeded, c.restart);
    const bool success = c.kind == CInstallerExit::Success;
    EXPECT_EQ(m_app->m_bProductInstalled, success);
    // Restart reason 2 is recorded only when the installer asked for a restart.
    EXPECT_EQ(m_app->m_nRestartReason, c.restart ? 2 : 0);
    // The package goes only after an install; a failed one can be retried.
    EXPECT_EQ(fs::exists(package), !success);
    // After a success the remembered setup name is stored; after a failure the service key is not
    // created at all.
    if (success) {
        EXPECT_EQ(Settings().GetString(platform::Hive::Machine, product::kServiceKey,
                                       product::kInstallExeNameValue),
                  "InstallOmbra-OMT.exe");
        // A fresh install leaves the service to create these, and has no
        // definitions yet.
        EXPECT_TRUE(exit.productState.scanConfigMissing);
        EXPECT_TRUE(exit.productState.emailConfigMissing);
        EXPECT_TRUE(exit.productState.apConfigMissing);
        EXPECT_TRUE(exit.productState.firewallConfigMissing);
        EXPECT_TRUE(exit.productState.definitionsMissing);
    } else {
        EXPECT_FALSE(Settings().KeyExists(platform::Hive::Machine, product::kServiceKey));
    }
}

// 3010 counts as a success that needs a restart. 1603 gives the explaining log line when the log
// has the marker, and string 278 with the code otherwise. 1618 gives string 1137, and 1641 and any
// other code give a failure with string 278.
INSTANTIATE_TEST_SUITE_P(
    Codes, InstallerExitTest,
    ::testing::Values(
        ExitCase{"Success", "0", nullptr, CInstallerExit::Success, 0, [] { return ""; }, false},
        ExitCase{"Restart", "3010", nullptr, CInstallerExit::Success, 3010, [] { return ""; },
                 true},
        ExitCase{"FatalWithMarker", "1603", "marker", CInstallerExit::Failure, 1603,
                 [] { return std::string("Error 1920. Service 'Ombra Service' failed to start."); },
                 false},
        ExitCase{"FatalWithoutMarker", "1603", "nomarker", CInstallerExit::Failure, 1603,
                 [] { return Formatted(278, 1603); }, false},
        ExitCase{"FatalWithoutLog", "1603", nullptr, CInstallerExit::Failure, 1603,
                 [] { return Formatted(278, 1603); }, false},
        ExitCase{"AnotherInstall", "1618", nullptr, CInstallerExit::Failure, 1618,
                 [] { return resources::String(1137); }, false},
        ExitCase{"RebootStarted", "1641", nullptr, CInstallerExit::Failure, 1641,
                 [] { return Formatted(278, 1641); }, false},
        ExitCase{"SmallCode", "42", nullptr, CInstallerExit::Failure, 42,
                 [] { return Formatted(278, 42); }, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST_F(InstallerTest, AnotherInstallationInProgressIsLoggedWithItsOwnSpacing) {
    StartBus();
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_RESULT", "1618");
    // Only the log text is looked at, so the result is not checked here.
    RunToEnd(PlaceDownload());
    const std::string log = ReadUtf16File(CClientLogger::FilePath());
    EXPECT_THAT(log, HasSubstr("Please complete that process before restarting Ombra Setup.  In "
                               "some cases, a software update is occuring with no visable "
                               "indication."));
    // The log writer turns line breaks into blanks: the two blanks, two line
    // breaks and one blank of the log text, unlike the error page's text.
    EXPECT_THAT(log, HasSubstr("information:       Error code: 1618"));
}

// The installer must not start a second service when one already owns the bus name.
TEST_F(InstallerTest, TheInstallerStartsTheServiceOnlyWhenItIsNotRunning) {
    StartBus();
    // A service already owns the name: the installer leaves it alone.
    fs::create_directories(StateFolder());
    {
        ChildProcess service;
        ASSERT_TRUE(service.Start({PRODUCT_SERVICE_EXE, "--state", StateFolder().string()}));
        const auto ready = service.ReadLine(std::chrono::seconds(30));
        ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0);
        // The output file is written only by a service the installer starts itself, so its absence
        // shows none was started.
        ASSERT_EQ(RunToEnd(PlaceDownload()).kind, CInstallerExit::Success);
        EXPECT_FALSE(fs::exists(StateFolder() / "product-service.out"));
    }
    // Without one, the installer starts it and waits until it serves.
    CProductInstaller second(*m_app);
    const fs::path package = PlaceDownload();
    ASSERT_EQ(second.LaunchProductInstaller(package.string()), std::nullopt);
    ASSERT_TRUE(WaitForExit(second.ProcessId(), std::chrono::seconds(60)));
    ASSERT_EQ(second.EvaluateInstallerExit().kind, CInstallerExit::Success);
    // The installer waited for the service it started: its ready line is already in the file.
    EXPECT_THAT(ReadFile(StateFolder() / "product-service.out"), HasSubstr("READY"));
}

// Asking for a result with nothing launched is a failure, reported with string 279 and the install
// folder.
TEST_F(InstallerTest, NothingStartedIsAnInstallerFailure) {
    const CInstallerExit exit = m_installer->EvaluateInstallerExit();
    EXPECT_EQ(exit.kind, CInstallerExit::Failure);
    EXPECT_EQ(exit.failureText, Formatted(279, m_app->m_strInstallPath));
}

// ---- The installer's log after a fatal error ----

TEST_F(InstallerTest, TheLogLineThatExplainsTheFailureIsFound) {
    // The log is looked for beside the package. Only a line with "Return value 3." counts as the
    // marker, and lines after it are ignored. Of the three lines before it, the nearest holding
    // "Error" wins; without one, the fourth line before is taken, or an empty string when there
    // are fewer lines. Without a marker or a log the answer is nullopt.
    struct Case {
        const char* what;
        std::string log;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"the third line before holds Error",
         "start\nline 4\nError 1722. A program failed.\nline 2\nline 1\n"
         "Action ended: X. Return value 3.\nError later\n",
         "Error 1722. A program failed."},
        {"the nearest line with Error wins",
         "Error far\nError near\r\nAction ended: X. Return value 3.\r\n", "Error near"},
        {"no Error: the fourth line before", "fourth\nthird\nsecond\nfirst\nReturn value 3.\n",
         "fourth"},
        {"no Error in a short log: empty", "only\nReturn value 3.\n", ""},
        {"no marker", "Error 1603. Something.\nAction ended: X. Return value 1.\n", std::nullopt},
    };
    const std::string package = (m_sandbox.Tmp() / "Setup.7.bin").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(m_sandbox.Tmp() / "OmbraPremiumInstaller.log", c.log);
        EXPECT_EQ(m_installer->ReadInstallerLogError(package), c.found);
    }
    // With the log gone there is nothing to read: nullopt.
    fs::remove(m_sandbox.Tmp() / "OmbraPremiumInstaller.log");
    EXPECT_EQ(m_installer->ReadInstallerLogError(package), std::nullopt);
}

// The log's name depends on the product code and the package name, as the table shows; "Setup."
// gives no name, so no log is read.
TEST_F(InstallerTest, TheLogNameFollowsTheEditionAndThePackageName) {
    struct Case {
        int productCode;
        const char* package;
        const char* log; // nullptr: no log is looked for
    };
    const Case cases[] = {
        {405, "Setup.7.bin", "OmbraPremiumInstaller.log"},
        {405, "Setup.4.bin", "KelvaneOmbraInstaller.log"},
        {405, "OmbraSetup-7.1.0.0.bin", "OrrinOmbraPremiumInstaller.log"},
        {405, "7Setup", "OmbraPremiumInstaller.log"},
        {411, "Setup.7.bin", "OmbraInstaller.log"},
        {411, "Setup.4.bin", "KelvaneOmbraInstaller.log"},
        {411, "Setup", "OrrinOmbraInstaller.log"},
        {405, "Setup.", nullptr},
    };
    const fs::path temp = m_sandbox.Tmp();
    const char* allNames[] = {"OmbraPremiumInstaller.log", "KelvaneOmbraInstaller.log",
                              "OrrinOmbraPremiumInstaller.log", "OmbraInstaller.log",
                              "OrrinOmbraInstaller.log"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.productCode) + " " + c.package);
        m_app->m_nNewProductCode = c.productCode;
        // Every log exists, each naming itself.
        for (const char* name : allNames) {
            // Each log holds its own name in its Error line, so the line found shows which file
            // was read.
            WriteFile(temp / name, std::string("Error in ") + name + "\nReturn value 3.\n");
        }
        const auto found = m_installer->ReadInstallerLogError((temp / c.package).string());
        if (c.log) {
            EXPECT_EQ(found, std::string("Error in ") + c.log);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

// ---- Folders, names and what the product has ----

TEST_F(InstallerTest, CreateDirectoryTreeCreatesMissingParentsAndRefusesFiles) {
    const fs::path root = m_sandbox.Root();
    // A trailing slash is accepted, missing parents are created, and a folder that already exists
    // succeeds.
    EXPECT_TRUE(CProductInstaller::CreateDirectoryTree((root / "a/b/c/").string()));
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_TRUE(CProductInstaller::CreateDirectoryTree((root / "a/b").string()));

    WriteFile(root / "a/file", "x");
    for (const fs::path& path : {root / "a/file", root / "a/file/below"}) {
        SCOPED_TRACE(path);
        // Cleared first, so that the check sees the errno of this call alone.
        errno = 0;
        // A path that is a file, or one below a file, fails with EEXIST.
        EXPECT_FALSE(CProductInstaller::CreateDirectoryTree(path.string()));
        EXPECT_EQ(errno, EEXIST);
    }
}

TEST_F(InstallerTest, TheRememberedNameIsKeptAndOurOwnGetsAnExtension) {
    struct Case {
        std::optional<std::string> stored;
        const char* ownPath;
        const char* expected;
    };
    // A stored name wins, but an empty one counts as none. Otherwise the program's own file name
    // is used with its last extension replaced by ".exe"; a name ending in ".exe" stays, and
    // "X.EXE.bin" becomes "X.EXE.exe".
    const Case cases[] = {
        {"CustomSetup", "/x/InstallOmbra.bin", "CustomSetup"},
        {std::nullopt, "/x/InstallOmbra", "InstallOmbra.exe"},
        {std::nullopt, "/x/InstallOmbra-OMT.exe", "InstallOmbra-OMT.exe"},
        {std::nullopt, "/x/X.EXE.bin", "X.EXE.exe"},
        {"", "/x/Setup.run", "Setup.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ownPath);
        // Removed in each round, so that a name stored in an earlier round does not carry over.
        Settings().DeleteKey(platform::Hive::Machine, product::kServiceKey);
        if (c.stored) {
            ASSERT_TRUE(Settings().SetString(platform::Hive::Machine, product::kServiceKey,
                                             product::kInstallExeNameValue, *c.stored));
        }
        m_app->m_strInstallExeName.clear();
        m_app->m_strInstallAppPath = c.ownPath;
        m_installer->DetermineInstallExeName();
        EXPECT_EQ(m_app->m_strInstallExeName, c.expected);
    }
}

TEST_F(InstallerTest, TheProductStateComesFromItsDocumentsAndDefinitions) {
    // Without the common folder nothing is known, and no part of the state counts as missing.
    const fs::path common = m_sandbox.SystemRoot() / "var/opt";
    // No common folder: nothing is known, so nothing counts as missing.
    fs::remove_all(common);
    const CProductState unknown = m_installer->DiscoverProductState();
    EXPECT_FALSE(unknown.scanConfigMissing || unknown.emailConfigMissing ||
                 unknown.apConfigMissing || unknown.firewallConfigMissing ||
                 unknown.definitionsMissing);

    const fs::path config = common / "Ombra";
    fs::create_directories(config);
    // Only the scan and AP documents exist, so the email and firewall ones count as missing.
    WriteFile(config / "ScanConfig.xml", "<ScanConfig/>");
    WriteFile(config / "APConfig.xml", "<APConfig/>");
    const fs::path product = m_sandbox.Root() / "product";
    fs::create_directories(product / "Definitions");
    WriteFile(product / "Definitions/CatID.vdx", "defs");

    // INSTALLDIR names the product's folder.
    ASSERT_TRUE(Settings().SetString(platform::Hive::Machine, product::kServiceKey,
                                     product::kInstallDirValue, product.string()));
    // The definitions are looked for in the Definitions folder under INSTALLDIR.
    CProductState state = m_installer->DiscoverProductState();
    EXPECT_FALSE(state.scanConfigMissing);
    EXPECT_TRUE(state.emailConfigMissing);
    EXPECT_FALSE(state.apConfigMissing);
    EXPECT_TRUE(state.firewallConfigMissing);
    EXPECT_FALSE(state.definitionsMissing);

    // Without INSTALLDIR the folder being installed to counts.
    ASSERT_TRUE(Settings().DeleteValue(platform::Hive::Machine, product::kServiceKey,
                                       product::kInstallDirValue));
    // Without INSTALLDIR the install path is searched, which first holds no definitions and then
    // the product folder.
    EXPECT_TRUE(m_installer->DiscoverProductState().definitionsMissing);
    m_app->m_strInstallPath = product.string();
    EXPECT_FALSE(m_installer->DiscoverProductState().definitionsMissing);

    // Without the key, the configuration folder.
    ASSERT_TRUE(Settings().DeleteKey(platform::Hive::Machine, product::kServiceKey));
    // Without the service key at all, the configuration folder's Definitions are searched.
    EXPECT_TRUE(m_installer->DiscoverProductState().definitionsMissing);
    fs::create_directories(config / "Definitions");
    WriteFile(config / "Definitions/CatID.vdx", "defs");
    EXPECT_FALSE(m_installer->DiscoverProductState().definitionsMissing);
}

TEST_F(InstallerTest, WithoutTheProductFolderAnEarlierMakersFolderHoldsTheDocuments) {
    const fs::path common = m_sandbox.SystemRoot() / "var/opt";
    // With no Ombra folder in the common data folder, the earlier maker's folder is read; only its
    // email document exists here, so the scan document still counts as missing.
    const fs::path earlier = common / "Orrin/AntiMalware";
    fs::create_directories(earlier);
    WriteFile(earlier / "EMailAVConfig.xml", "<EMailAVConfig/>");
    const CProductState state = m_installer->DiscoverProductState();
    EXPECT_FALSE(state.emailConfigMissing);
    EXPECT_TRUE(state.scanConfigMissing);
}

} // namespace
} // namespace ombra::test
