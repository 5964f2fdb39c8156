// Whole unattended runs on a poor connection and runs cut short: a product
// package whose connection breaks twice installs in the same run; a run
// killed while it downloads, while the installer runs, while the definitions
// are applied or while the first scan runs is completed by the next run,
// which leaves the product as an uninterrupted install does; a download
// folder without room for the package ends the run before it downloads.
#include "tests/e2e/E2eFixture.h"

#include "app/InstallOmbraApp.h"
#include "platform/Process.h"
#include "product/InstallRecord.h"

#include <gmock/gmock.h>

#include <fstream>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

class FaultsTest : public E2eTest {
protected:
    // The unattended program, started to run on while the test watches it.
    pid_t StartQuiet() {
        const auto pid = m_programs.Start(INSTALL_OMBRA_EXE, {"/QUIET"}, nullptr);
        return pid ? *pid : -1;
    }

    // Kills the run at once, as a power cut or SIGKILL would, and reaps it.
    void Kill(pid_t pid) {
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(m_programs.Wait(pid, kBound));
    }

    // Each request for the product package: its Range header and the bytes
    // the service sent for it.
    std::vector<testbed::ServiceRequest> ProductRequests() const {
        std::vector<testbed::ServiceRequest> requests;
        for (const auto& request : m_pylon.PackageRequests()) {
            if (request.path == std::string("/packages/") + kProductPackageName) {
                requests.push_back(request);
            }
        }
        return requests;
    }

    // Where the program keeps its downloads.
    fs::path SetupFolder() const { return m_sandbox.DataHome() / "Ombra/Setup"; }

    // The product as an uninterrupted fresh install leaves it: configured
    // through its service, with current definitions and the user's manual
    // scan results shown again after the first scan.
    void ExpectInstalledAsUninterrupted() {
        EXPECT_EQ(InstalledVersion(), "7.1.0.0");
        EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("EmailAV=\"true\""));
        EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("OptInToSentryNet=\"false\""));
        EXPECT_THAT(ReadState("ScanConfig.xml"),
                    HasSubstr("ScanScheduleName=\"Default Quick Scan\""));
        EXPECT_THAT(ReadState("ScanConfig.xml"), HasSubstr("ShowUserScanResultsManual=\"true\""));
        EXPECT_THAT(ReadState("DefinitionUpdateConfig.xml"), HasSubstr("UpdateInterval=\"130\""));
        EXPECT_THAT(ReadState("EMailAVConfig.xml"), HasSubstr("OtherClientEnabled=\"true\""));
        EXPECT_TRUE(fs::exists(m_state / "APConfig.xml"));
        EXPECT_TRUE(fs::exists(m_state / "FirewallConfig.xml"));
        EXPECT_TRUE(fs::exists(DefaultFolder() / "Definitions/CatID.vdx"));
        // Nothing is left for a later run to complete, and no download.
        EXPECT_FALSE(
            m_store.KeyExists(platform::Hive::User, product::CInstallRecord::Key(kProgramKey)));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(SetupFolder(), ec)) {
            EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".part")));
        }
    }

    // Whether any run of the program started the first scan.
    bool AScanStarted() const {
        for (const auto& line : LogLines(LogPath())) {
            if (line.message.find("Scan config set; starting custom scan") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    platform::CProcessLauncher m_programs;
};

// Two cuts cost two range requests, and the wire carries the package about
// once; a server that takes no ranges sends it whole after each cut. The
// output tells that the download is tried again.
struct CutCase {
    const char* what;
    bool refuseRanges;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.what;
}

class CutDownloadFaultsTest : public FaultsTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutDownloadFaultsTest, APackageCutTwiceInstallsInTheSameRun) {
    const auto size = static_cast<std::size_t>(m_pylon.Package(kProductPackageName).size);
    constexpr std::size_t kMiB = 1024 * 1024;
    testbed::PackageFault fault;
    fault.cutOnceAt = {kMiB, size / 2};
    fault.refuseRanges = GetParam().refuseRanges;
    m_pylon.SetPackageFault(kProductPackageName, fault);
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_THAT(run.Lines(), Contains(StartsWith("The download was interrupted"))) << run.out;
    EXPECT_TRUE(InOrder(run.Lines(), {"Installing Ombra...", "Ombra is installed."})) << run.out;

    std::vector<std::string> ranges;
    std::size_t sent = 0;
    for (const auto& request : ProductRequests()) {
        ranges.push_back(request.Header("Range"));
        sent += request.bytesSent;
    }
    if (GetParam().refuseRanges) {
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "", ""}));
        EXPECT_EQ(sent, kMiB + size / 2 + size);
    } else {
        EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1048576-",
                                                    "bytes=" + std::to_string(size / 2) + "-"}));
        EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(size), 0.01 * size);
    }
    ExpectInstalledAsUninterrupted();
}

INSTANTIATE_TEST_SUITE_P(E2e, CutDownloadFaultsTest,
                         ::testing::Values(CutCase{"Ranges", false}, CutCase{"NoRanges", true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return info.param.what;
                         });

// A run killed in the middle of the download leaves its part; the next run
// asks only for the rest and installs.
TEST_F(FaultsTest, ARunKilledDuringTheDownloadIsContinuedByTheNext) {
    testbed::PackageFault slow;
    slow.pieceSize = 64 * 1024;
    slow.piecePauseMs = 40;
    m_pylon.SetPackageFault(kProductPackageName, slow);
    const pid_t pid = StartQuiet();
    const fs::path part = SetupFolder() / (std::string(kProductPackageName) + ".part");
    ASSERT_TRUE(PollUntil(
        [&] {
            std::error_code ec;
            return fs::file_size(part, ec) >= 1024 * 1024 && !ec;
        },
        kBound));
    Kill(pid);
    const auto kept = fs::file_size(part);

    m_pylon.SetPackageFault(kProductPackageName, {});
    m_pylon.ClearRequests();
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    const auto requests = ProductRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests.front().status, 206);
    ExpectInstalledAsUninterrupted();
}

// Killed while the installer, the definitions update or the first scan
// runs, the next run completes what is missing and ends with 0, instead of
// finding the product installed and calling it up to date.
struct KillPoint {
    const char* what;
    const char* holdVariable; // what the test holds while it kills the run
    const char* logText;      // the run has reached the point once it logged this
};

void PrintTo(const KillPoint& point, std::ostream* out) {
    *out << point.what;
}

class KilledRunFaultsTest : public FaultsTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledRunFaultsTest, TheNextRunCompletesTheInstall) {
    const fs::path hold = m_sandbox.Tmp() / "hold";
    m_sandbox.SetEnv(GetParam().holdVariable, hold.string());
    const pid_t pid = StartQuiet();
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(pid), GetParam().logText, kBound));
    if (std::string(GetParam().what) == "Installer") {
        // The installer is under way once it has recorded its arguments.
        ASSERT_TRUE(
            PollUntil([&] { return fs::exists(DefaultFolder() / ".installer-args"); }, kBound));
    }
    Kill(pid);
    // What the run had started goes on without it.
    std::ofstream(hold.string()).put('\n');
    if (std::string(GetParam().what) == "Installer") {
        ASSERT_TRUE(
            PollUntil([&] { return InstalledVersion() == "7.1.0.0" && ServiceOwned(); }, kBound));
    }

    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_THAT(run.Lines(), Not(Contains(StartsWith("Good News!")))) << run.out;
    EXPECT_TRUE(InOrder(run.Lines(), {"Completing the installation of Ombra...",
                                      "Ombra is installed.", "Result: 0 (done)"}))
        << run.out;
    ExpectInstalledAsUninterrupted();
    EXPECT_TRUE(AScanStarted());

    // And the run after that has nothing left to do.
    const QuietRun again = RunQuiet({});
    EXPECT_EQ(again.status, Status(CInstallOmbraApp::kQuietDone)) << again.out;
    EXPECT_THAT(again.Lines(), Contains(StartsWith("Good News!"))) << again.out;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, KilledRunFaultsTest,
    ::testing::Values(
        KillPoint{"Installer", "OMBRA_TESTBED_INSTALLER_HOLD",
                  "Getting ready to create the installer process"},
        KillPoint{"Definitions", "OMBRA_TESTBED_DEFS_HOLD", "Started applying definitions."},
        KillPoint{"FirstScan", "OMBRA_TESTBED_SCAN_HOLD", "Scan config set; starting custom scan"}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return info.param.what; });

// A download folder with less room than the package (on a file system of
// 1 MiB, in a mount namespace of the run's own): the run says which folder
// and how much it needs, downloads nothing and fails.
TEST_F(FaultsTest, ADownloadFolderWithoutRoomEndsTheRunAtOnce) {
    fs::create_directories(SetupFolder());
    const QuietRun run = RunProgram("/usr/bin/unshare",
                                    {"-m", "sh", "-c",
                                     "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\" /QUIET",
                                     SetupFolder().string(), INSTALL_OMBRA_EXE},
                                    false);
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed)) << run.out;
    char needed[32];
    std::snprintf(needed, sizeof needed, "%.1f MB are needed",
                  static_cast<double>(m_pylon.Package(kProductPackageName).size) / (1024 * 1024));
    EXPECT_THAT(run.out, HasSubstr("The download folder " + SetupFolder().string() +
                                   " does not have enough free space (" + needed))
        << run.out;
    EXPECT_THAT(run.out, HasSubstr("Free some disk space and try again.")) << run.out;
    EXPECT_TRUE(ProductRequests().empty());
    EXPECT_EQ(InstalledVersion(), "");
}

} // namespace
} // namespace ombra::test
