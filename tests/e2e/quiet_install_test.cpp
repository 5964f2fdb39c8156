// Whole unattended installations as real processes on the testbed: a fresh
// install and the run after it, an update in update mode, a self-update to a
// newer signed setup that then installs, and all of it through a proxy that
// demands Basic authentication.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TinyproxyFixture.h"

#include "app/InstallOmbraApp.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <numeric>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

class QuietInstallTest : public E2eTest {
protected:
    std::vector<std::string> PackageTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : m_pylon.PackageRequests()) {
            targets.push_back(request.path);
        }
        return targets;
    }
};

// Whether lines hold a line containing each text, in this order.
bool ContainInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    auto at = lines.begin();
    for (const auto& text : texts) {
        at = std::find_if(at, lines.end(),
                          [&](const std::string& line) { return line.find(text) != line.npos; });
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

TEST_F(QuietInstallTest, AFreshInstallThenARunWithNothingNewer) {
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(InOrder(
        run.Lines(),
        {"Checking for a newer Ombra Setup...", "Install folder: " + DefaultFolder().string(),
         "Looking for programs that conflict with Ombra...",
         "Downloading the latest version of Ombra...", "Installing Ombra...",
         "Downloading current threat definitions...", "Applying threat definitions...",
         "Scanning running programs...", "Ombra is installed.", "Result: 0 (done)"}))
        << run.out;

    // Installed where the run said, by the package the service offered.
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");
    EXPECT_THAT(InstalledPackage(DefaultFolder()), HasSubstr(kProductPackageName));
    EXPECT_TRUE(fs::exists(DefaultFolder() / "kvamui"));
    // Configured through the service, with current definitions.
    EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("EmailAV=\"true\""));
    EXPECT_THAT(ReadState("ScanConfig.xml"), HasSubstr("ScanScheduleName=\"Default Quick Scan\""));
    EXPECT_THAT(ReadState("DefinitionUpdateConfig.xml"), HasSubstr("UpdateInterval=\"130\""));
    EXPECT_TRUE(fs::exists(DefaultFolder() / "Definitions/CatID.vdx"));
    EXPECT_THAT(PackageTargets(), Contains(std::string("/packages/") + kDefinitionsName));
    const auto messages = MessagesOfProcess(run.pid);
    EXPECT_THAT(messages, Contains(HasSubstr("Page 106 activated.")));
    EXPECT_THAT(messages, Contains(HasSubstr("Scan succeeded")));
    // Unattended runs open nothing at the end.
    EXPECT_FALSE(fs::exists(KvamuiRecord()));

    // Run again with nothing newer offered: nothing to do is a success.
    OfferNothingNewer();
    const QuietRun again = RunQuiet({});
    EXPECT_EQ(again.status, Status(CInstallOmbraApp::kQuietDone)) << again.out;
    EXPECT_THAT(again.Lines(), Contains(StartsWith("Good News!"))) << again.out;
    EXPECT_THAT(again.Lines(), Contains("Result: 0 (done)")) << again.out;
    EXPECT_THAT(again.Lines(), Not(Contains("Ombra is installed."))) << again.out;
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");
}

// Definitions that take several seconds to arrive are
// still waited for, applied, and followed by the first scan.
class QuietInstallMendsTest : public QuietInstallTest {};

TEST_F(QuietInstallMendsTest, SlowDefinitionsAreWaitedForAppliedAndScanned) {
    testbed::PackageFault slow;
    slow.pieceSize = 512;
    slow.piecePauseMs = 400;
    m_pylon.SetPackageFault(kDefinitionsName, slow);
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(fs::exists(DefaultFolder() / "Definitions/CatID.vdx"));
    EXPECT_TRUE(ContainInOrder(MessagesOfProcess(run.pid),
                               {"Started applying definitions.", "Updated the Definition files.",
                                "Scan succeeded", "Page 106 activated."}));
}

// The pictures of the pages of a run that a newer setup continues are
// numbered on from the first process's, and none is overwritten.
TEST_F(QuietInstallMendsTest, PagePicturesKeepCountingAcrossTheRelaunch) {
    OfferNewerSetup();
    const fs::path shots = m_sandbox.Root() / "pages";
    m_sandbox.SetEnv("OMBRA_PAGE_SCREENSHOTS", shots.string());
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;

    size_t pagesActedOn = 0;
    for (const auto& line : LogLines(LogPath())) {
        pagesActedOn += line.message.find("Unattended: acting on page") != std::string::npos;
    }
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator(shots)) {
        numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<int> expected(pagesActedOn);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(numbers, expected);
    EXPECT_GT(ProcessWithCommandLine(kNewerSetupName), 0) << "no relaunch happened";
}

// Nobody is there to agree to file uploads: an unattended install joins the
// sample network only when its command line says so, and says what it did.
class QuietConsentMendsTest : public QuietInstallTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(QuietConsentMendsTest, TheSampleNetworkIsJoinedOnlyWhenAskedFor) {
    const bool join = GetParam();
    const QuietRun run =
        RunQuiet(join ? std::vector<std::string>{"/SENTRYNET", "1"} : std::vector<std::string>{});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(
        InOrder(run.Lines(),
                {"Install folder: " + DefaultFolder().string(),
                 "Licence agreement: accepted (unattended mode accepts it).", "Ombra is installed.",
                 join ? "SentryNet sample network: joined, file uploads included "
                        "(/SENTRYNET 1)."
                      : "SentryNet sample network: not joined (/SENTRYNET 1 joins it).",
                 "Result: 0 (done)"}))
        << run.out;
    const std::string config = ReadState("ServiceConfig.xml");
    const char* expected = join ? "\"true\"" : "\"false\"";
    EXPECT_THAT(config, HasSubstr(std::string("OptInToSentryNet=") + expected)) << config;
    EXPECT_THAT(config, HasSubstr(std::string("OptInToSentryNetUploadFiles=") + expected))
        << config;
}

INSTANTIATE_TEST_SUITE_P(E2e, QuietConsentMendsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Joined" : "NotJoined";
                         });

TEST_F(QuietInstallTest, UpdateModeInstallsTheNewerPackageWhereTheProductIs) {
    const fs::path folder = m_sandbox.SystemRoot() / "opt/My Ombra";
    InstallProductDirectly(folder);
    const std::string newer = "OmbraSetup-7.2.0.0.bin";
    OfferProduct(newer, "7.2.0.0");

    const QuietRun run = RunQuiet({"/U"});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(InOrder(run.Lines(), {"An update of Ombra is available: updating now.",
                                      "Licence agreement: accepted (unattended mode accepts it).",
                                      "Downloading update...", "Installing update...",
                                      "Ombra is updated.", "Result: 0 (done)"}))
        << run.out;
    // An update has no removal page.
    EXPECT_THAT(run.Lines(), Not(Contains("Looking for programs that conflict with Ombra...")));

    EXPECT_EQ(InstalledVersion(), "7.2.0.0");
    EXPECT_THAT(InstalledPackage(folder), HasSubstr(newer));
    EXPECT_FALSE(fs::exists(DefaultFolder() / ".installer-args"));
    // The service was asked for what follows the installed version.
    bool askedAsInstalled = false;
    for (const auto& request : m_pylon.PageRequests()) {
        askedAsInstalled |= request.Param("package") == "Software" &&
                            request.Param("requestorpackageversion") == "7.1.0.0";
    }
    EXPECT_TRUE(askedAsInstalled);
}

TEST_F(QuietInstallTest, TheNewerSetupCompletesTheInstall) {
    OfferNewerSetup();
    const QuietRun run = RunQuiet({});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(InOrder(run.Lines(), {"Ombra Setup continues in a new instance.",
                                      "Ombra is installed.", "Result: 0 (done)"}))
        << run.out;
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");

    const pid_t newer = ProcessWithCommandLine(kNewerSetupName);
    ASSERT_GT(newer, 0) << "the newer setup did not start";
    EXPECT_NE(newer, run.pid);
    const auto messages = MessagesOfProcess(newer);
    EXPECT_THAT(messages, Contains(HasSubstr(" Installer file version is 7.0.5.0.")));
    EXPECT_THAT(messages, Contains(HasSubstr("Page 106 activated.")));
    EXPECT_THAT(MessagesOfProcess(run.pid), Not(Contains(HasSubstr("Page 104 activated."))));
}

// Every download of both setups goes through the proxy, which lets only the
// user and password given on the command line through.
TEST_F(QuietInstallTest, EveryDownloadGoesThroughTheAuthenticatingProxy) {
    TinyproxyFixture proxy({"alice", "s3cret-pw", {}});
    OfferNewerSetup();
    struct Case {
        const char* password;
        int status;
    };
    for (const Case& c : {Case{"wrong-pw", Status(CInstallOmbraApp::kQuietFailed)},
                          Case{"s3cret-pw", Status(CInstallOmbraApp::kQuietDone)}}) {
        SCOPED_TRACE(c.password);
        const size_t before = m_pylon.Requests().size();
        const QuietRun run =
            RunQuiet({"/PROXYSERVER", proxy.Host(), "/PROXYPORT", std::to_string(proxy.Port()),
                      "/PROXYUSER", "alice", "/PROXYPASSWORD", c.password});
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status != Status(CInstallOmbraApp::kQuietDone)) {
            // Refused by the proxy: nothing reached the service, and the run
            // says where it failed.
            EXPECT_THAT(run.Lines(),
                        Contains(StartsWith("Your installation failed during installer download. "
                                            "Please try again later. The proxy server " +
                                            proxy.HostPort() +
                                            " refused the user name and "
                                            "password.")))
                << run.out;
            EXPECT_EQ(m_pylon.Requests().size(), before);
            EXPECT_EQ(InstalledVersion(), "");
        }
    }
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");

    const auto requests = m_pylon.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_THAT(request.Header("Via"), HasSubstr("tinyproxy")) << request.target;
    }
    // The newer setup, the product package and the definitions, each after
    // its manifest.
    EXPECT_THAT(PackageTargets(), Contains(std::string("/packages/") + kNewerSetupName));
    EXPECT_THAT(PackageTargets(), Contains(std::string("/packages/") + kProductPackageName));
    EXPECT_THAT(PackageTargets(), Contains(std::string("/packages/") + kDefinitionsName));

    // The newer setup got the proxy on its command line and the password by
    // the hand-over; the password is never written down.
    const pid_t newer = ProcessWithCommandLine(kNewerSetupName);
    ASSERT_GT(newer, 0) << "the newer setup did not start";
    EXPECT_THAT(MessagesOfProcess(newer), Contains(HasSubstr("/PROXYSERVER 127.0.0.1")));
    EXPECT_THAT(MessagesOfProcess(newer), Contains(HasSubstr("Page 106 activated.")));
    EXPECT_THAT(ReadUtf16File(LogPath()), Not(HasSubstr("s3cret-pw")));
}

} // namespace
} // namespace ombra::test
