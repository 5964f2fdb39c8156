// Worker steps on their own thread against the testbed update service,
// reporting to a real (offscreen) page.
#include "worker/InstallSteps.h"

#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/TinyproxyFixture.h"
#include "tests/ui/StepPage.h"
#include "tests/ui/UiFixture.h"
#include "ui/StepOwner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace ombra::test {
namespace {

// Fixture for the worker steps: an offscreen page that records what it receives, the testbed
// service as the source of manifests and packages, and a test publisher made trusted through the
// machine setting, so setups signed here pass the signature check.
class WorkerStepTest : public UiTest {
protected:
    WorkerStepTest() {
        m_page = std::make_unique<StepPage>();
        platform::CSettingsStore store;
        // Points the worker at the testbed service; the value is stored under the application's
        // program key.
        store.SetString(platform::Hive::Machine, m_app->ProgramKey(), "PylonUrl",
                        m_service.BaseUrl());
        m_app->m_strNewestInstallerVersion = "7.0.0.0";
        m_app->m_strInstallerRequestVersion = "7.0.0.0";
        // A publisher made for the test, trusted through the machine setting.
        const fs::path publisher = m_sandbox.Root() / "publisher";
        EXPECT_EQ(RunTool({SIGN_FILE_EXE, "--make-publisher", publisher.string()}, m_sandbox.Tmp())
                      .exitCode,
                  0);
        m_key = publisher / "key.pem";
        m_cert = publisher / "cert.pem";
        // Names the test certificate in the setting the signature check reads; without it a setup
        // signed here would not be trusted.
        store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra",
                        "PublisherCertificates", m_cert.string());
    }

    // A setup program's bytes as the publisher signs them.
    std::string Signed(const std::string& content) {
        // Signed in place in the sandbox's temporary folder and read back whole: the content
        // followed by its signature.
        const fs::path file = m_sandbox.Tmp() / "to-sign";
        WriteFile(file, content);
        EXPECT_EQ(RunTool({SIGN_FILE_EXE, "--key", m_key.string(), "--cert", m_cert.string(),
                           file.string()},
                          m_sandbox.Tmp())
                      .exitCode,
                  0);
        return ReadFile(file);
    }

    fs::path SetupFolder() const {
        fs::path folder;
        // EXPECT rather than ASSERT because the function returns a value; after a failure the path
        // is empty.
        EXPECT_TRUE(m_app->GetSetupFolder(folder));
        return folder;
    }

    // A worker for the step, reporting to the page, not yet running.
    std::shared_ptr<CInstallSteps> Worker(int step) {
        // The owner gets the page's handle and the same progress and removal fields the tests
        // inspect once the worker is gone.
        auto owner = std::make_shared<ui::CPageStepOwner>(m_page->Handle(), m_progress, m_removal);
        return CInstallSteps::Create(*m_app, owner, step);
    }

    // Runs the step on its thread and waits until the thread has ended and
    // its messages have arrived.
    void RunStep(int step, size_t messages) {
        // The test's only strong reference lives in the inner block and is dropped right after
        // Resume, so the weak pointer expiring means the running step has let go of the worker
        // too.
        std::weak_ptr<CInstallSteps> running;
        {
            auto worker = Worker(step);
            running = worker;
            worker->Resume();
        }
        ASSERT_TRUE(WaitFor([&] { return running.expired(); })) << "the step did not end";
        // Messages are posted to the page and may arrive after the thread has ended; waiting for
        // the count and then processing events delivers any still queued.
        ASSERT_TRUE(WaitFor([&] { return m_page->m_messages.size() >= messages; }));
        QCoreApplication::processEvents();
    }

    std::string Log() const {
        // The log the worker writes under the sandbox's state home, read as UTF-16.
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    testbed::PylonService m_service;
    std::unique_ptr<StepPage> m_page;
    // Shared with every owner Worker creates, so a step's results stay readable after the worker
    // has ended.
    std::shared_ptr<CProgressFields> m_progress = std::make_shared<CProgressFields>();
    std::shared_ptr<CRemovalFields> m_removal = std::make_shared<CRemovalFields>();
    fs::path m_key;
    fs::path m_cert;
};

// The message numbers pages and the worker agree on.
constexpr unsigned k32869 = 32869;
constexpr unsigned k32870 = 32870;
constexpr unsigned k32871 = 32871;

TEST_F(WorkerStepTest, Step2WithoutARemovalSdkOfferedReportsFailureWithoutDownloading) {
    // Empty manifests for both packages: with nothing to download, step 2 posts a single message
    // with both values zero.
    m_service.SetManifest(-1, "WINNOWSDK", "*", testbed::BuildManifest({}));
    m_service.SetManifest(-1, "WINNOWDefXML", "*", testbed::BuildManifest({}));
    RunStep(2, 1);
    EXPECT_THAT(m_page->m_messages, ElementsAre(Message{k32869, 0, 0}));
    EXPECT_TRUE(m_page->m_bOnGuiThread);
    // Nothing was offered, so no package was requested.
    EXPECT_THAT(m_service.PackageRequests(), IsEmpty());
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Reporting success getting WINNOW binary manifest."));
    EXPECT_THAT(log, HasSubstr("No WINNOWSDK available"));
    // The worker's own manifest query: the product as text, no system values.
    const auto requests = m_service.PageRequests();
    ASSERT_FALSE(requests.empty());
    // The first page request is the SDK manifest query, at stage 0.
    EXPECT_THAT(requests.front().target, HasSubstr("?product=405&package=WINNOWSDK&stage=0"));
    EXPECT_THAT(requests.front().target, HasSubstr("&OS=&SP=&getmanifest=1"));
}

TEST_F(WorkerStepTest, Step2DownloadsBothPackagesWithOneProgressBar) {
    m_service.AddPackage("sdk.zip", std::string(3000, 's'));
    m_service.AddPackage("defs.zip", std::string(1000, 'd'));
    m_service.SetManifest(-1, "WINNOWSDK", "*",
                          testbed::BuildManifest({testbed::Entry("sdk.zip", "0", "1.0", false)}));
    m_service.SetManifest(-1, "WINNOWDefXML", "*",
                          testbed::BuildManifest({testbed::Entry("defs.zip", "0", "1.0", false)}));
    RunStep(2, 1);
    // The packages are not zip files, so unpacking them fails the step.
    EXPECT_THAT(m_page->m_messages, ElementsAre(Message{k32869, 0, 0}));
    EXPECT_TRUE(fs::exists(m_removal->m_strWinnowSdkPackage));
    EXPECT_TRUE(fs::exists(m_removal->m_strWinnowDefsPackage));
    // Positions must never go down and must end between 750 and 1000.
    ASSERT_FALSE(m_page->m_positions.empty());
    EXPECT_TRUE(std::is_sorted(m_page->m_positions.begin(), m_page->m_positions.end()));
    EXPECT_LE(m_page->m_positions.back(), 1000);
    EXPECT_GE(m_page->m_positions.back(), 750);
    // The size in the log is the package's byte count, 3000.
    EXPECT_THAT(Log(), HasSubstr("WINNOWSDK is available; size=<3000>"));
}

// The removal page's bar over both downloads rises steadily to its end, also
// once the two packages pass the 4.3 MB at which a thousand times the bytes
// received no longer fits in 32 bits.
class Step2MendsTest : public WorkerStepTest {};

TEST_F(Step2MendsTest, TheRemovalBarRisesSteadilyWhateverTheSizeOfThePackages) {
    struct Case {
        size_t sdk;
        size_t defs;
    };
    // The second case totals 4,500,000 bytes; times 1000 that is 4.5 billion, above the
    // 4,294,967,295 that 32 unsigned bits hold, while the first case stays at 4,000,000.
    for (const Case& c : {Case{3000, 1000}, Case{3'000'000, 1'500'000}}) {
        SCOPED_TRACE(c.sdk + c.defs);
        m_page->m_positions.clear();
        // The page is shared across cases, so earlier positions and messages are cleared first.
        m_page->m_messages.clear();
        m_service.AddPackage("sdk.zip", std::string(c.sdk, 's'));
        m_service.AddPackage("defs.zip", std::string(c.defs, 'd'));
        m_service.SetManifest(
            -1, "WINNOWSDK", "*",
            testbed::BuildManifest({testbed::Entry("sdk.zip", "0", "1.0", false)}));
        m_service.SetManifest(
            -1, "WINNOWDefXML", "*",
            testbed::BuildManifest({testbed::Entry("defs.zip", "0", "1.0", false)}));
        RunStep(2, 1);
        ASSERT_FALSE(m_page->m_positions.empty());
        EXPECT_TRUE(std::is_sorted(m_page->m_positions.begin(), m_page->m_positions.end()));
        EXPECT_GE(m_page->m_positions.front(), 0);
        EXPECT_LE(m_page->m_positions.back(), 1000);
        EXPECT_GE(m_page->m_positions.back(), 750);
    }
}

// A download function that throws instead of answering.
template <class F>
struct Thrower;
// The partial specialisation matches a plain function pointer type and gives Call that exact
// signature, so &Call can be stored in such a pointer; the arguments are ignored.
template <class R, class... A>
struct Thrower<R (*)(A...)> {
    static R Call(A...) { throw std::runtime_error("the transfer broke"); }
};

// A step that ends with an exception still reports, as it reports a failure
// of its own: the page that waits for it never waits for ever.
class StepFailureMendsTest : public WorkerStepTest {};

TEST_F(StepFailureMendsTest, AStepThatThrowsReportsAFailure) {
    m_service.AddPackage("sdk.zip", std::string(3000, 's'));
    m_service.SetManifest(-1, "WINNOWSDK", "*",
                          testbed::BuildManifest({testbed::Entry("sdk.zip", "0", "1.0", false)}));
    struct Case {
        int step;
        int phase;           // the progress page's phase it sets, or -1
        unsigned message;    // the message it posts, or 0
        unsigned failedText; // the failure text it leaves, or 0
    };
    // Steps 0 and 1 report through the progress fields, phase 13 and a string-table text, while
    // step 2 posts a message to the page; each case checks only its own kind of report.
    for (const Case& c : {Case{0, 13, 0, 288}, Case{1, 13, 0, 270}, Case{2, -1, k32869, 0}}) {
        SCOPED_TRACE(c.step);
        // Phase and failure text are reset so a case cannot pass on the previous case's report.
        m_page->m_messages.clear();
        m_progress->SetPhase(0);
        m_progress->m_csInstallFailedMessage.clear();
        std::weak_ptr<CInstallSteps> running;
        {
            auto worker = Worker(c.step);
            // decltype of the member gives its pointer type and so picks the specialisation above;
            // every download call the step makes now throws.
            worker->m_pfnDownload = &Thrower<decltype(worker->m_pfnDownload)>::Call;
            running = worker;
            worker->Resume();
        }
        ASSERT_TRUE(WaitFor([&] { return running.expired(); })) << "the step did not end";
        if (c.message != 0) {
            ASSERT_TRUE(WaitFor([&] { return !m_page->m_messages.empty(); }));
            EXPECT_THAT(m_page->m_messages, ElementsAre(Message{c.message, 0, 0}));
        }
        if (c.phase >= 0) {
            EXPECT_EQ(m_progress->Phase(), c.phase);
            EXPECT_EQ(m_progress->m_csInstallFailedMessage, resources::String(c.failedText));
        }
        EXPECT_THAT(Log(), HasSubstr("ended with an exception"));
    }
}

TEST_F(WorkerStepTest, Step6WithAFailedManifestRequestSkipsTheMiddleMessage) {
    // Every request is answered with HTTP 500, so the manifest query fails and the step posts only
    // its first and last messages.
    m_service.SetRequestStatus(500);
    RunStep(6, 2);
    EXPECT_THAT(m_page->m_messages, ElementsAre(Message{k32869, 0, 0}, Message{k32871, 0, 0}));
    EXPECT_THAT(Log(), HasSubstr("Error getting PYLON SoftwareInstaller binary manifest. "
                                 "Errocode: 500."));
}

TEST_F(WorkerStepTest, Step6RelaunchesAVerifiedSetupAlreadyInTheSetupFolder) {
    const std::string setup = Signed("newer setup");
    m_service.AddPackage("InstallOmbra-7.0.5.0.bin", setup);
    m_service.SetManifest(-1, "SoftwareInstaller", "*",
                          testbed::BuildManifest({testbed::Entry("InstallOmbra-7.0.5.0.bin",
                                                                 "0.0.0.0", "7.0.5.1", false)}));
    fs::create_directories(SetupFolder());
    const fs::path present = SetupFolder() / "InstallOmbra-7.0.5.0.bin";
    // The same signed bytes the manifest offers, placed where a download would go, so the step can
    // verify and reuse them.
    WriteFile(present, setup);

    RunStep(6, 3);
    EXPECT_THAT(m_page->m_messages,
                ElementsAre(Message{k32869, 0, 0}, Message{k32870, 0, 0}, Message{k32871, 0, 0}));
    // No package request: the setup already in the folder was used instead.
    EXPECT_THAT(m_service.PackageRequests(), IsEmpty());
    EXPECT_TRUE(m_app->m_bRelaunchAtExit);
    EXPECT_EQ(m_app->m_strInstallAppPath, present.string());
    EXPECT_THAT(Log(), HasSubstr("is signed and the signature was verified."));
}

struct NewerSetupCase {
    const char* what;
    std::string bytes;
    bool verified;
};

TEST_F(WorkerStepTest, Step6DownloadsANewerSetupAndRunsItOnlyWhenVerified) {
    std::string tampered = Signed("newer setup");
    // Flips bit 0x20 of byte 3, inside the signed content, after signing.
    tampered[3] ^= 0x20;
    const NewerSetupCase cases[] = {
        {"signed", Signed("newer setup"), true},
        {"one byte changed after signing", tampered, false},
        {"unsigned", "newer setup", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_page->m_messages.clear();
        // Relaunch flag, versions, path and setup folder are reset so no earlier case's download
        // or result carries over.
        m_app->m_bRelaunchAtExit = false;
        m_app->m_strNewestInstallerVersion = "7.0.0.0";
        m_app->m_strInstallAppPath = "/opt/setup/InstallOmbra";
        fs::remove_all(SetupFolder());
        m_service.AddPackage("InstallOmbra-7.0.5.0.bin", c.bytes);
        m_service.SetManifest(-1, "SoftwareInstaller", "*",
                              testbed::BuildManifest({testbed::Entry(
                                  "InstallOmbra-7.0.5.0.bin", "0.0.0.0", "7.0.5.1", false)}));

        RunStep(6, 3);
        // The third message's first value is 1 only when the downloaded setup verified.
        EXPECT_THAT(m_page->m_messages, ElementsAre(Message{k32869, 0, 0}, Message{k32870, 0, 0},
                                                    Message{k32871, c.verified ? 1u : 0u, 0}));
        const fs::path downloaded = SetupFolder() / "InstallOmbra-7.0.5.0.bin";
        EXPECT_EQ(fs::exists(downloaded), c.verified) << "a setup that failed is deleted";
        EXPECT_EQ(m_app->m_strInstallAppPath,
                  c.verified ? downloaded.string() : std::string("/opt/setup/InstallOmbra"));
        // The download asked for the chosen package's version, less its last character.
        EXPECT_EQ(m_app->m_strInstallerRequestVersion, "7.0.5.");
    }
    // Written by the failing cases; the log is not cleared between cases, so it holds all three.
    EXPECT_THAT(Log(), HasSubstr("Could not verify signature of download file."));
}

TEST_F(WorkerStepTest, CancellingAStep6DownloadEndsItAndLeavesNoFile) {
    testbed::PackageFault endless;
    endless.endless = true;
    // The endless fault keeps the transfer from ever finishing by itself.
    m_service.AddPackage("InstallOmbra-7.0.5.0.bin", "signed newer setup");
    m_service.SetPackageFault("InstallOmbra-7.0.5.0.bin", endless);
    m_service.SetManifest(-1, "SoftwareInstaller", "*",
                          testbed::BuildManifest({testbed::Entry("InstallOmbra-7.0.5.0.bin",
                                                                 "0.0.0.0", "7.0.5.1", false)}));
    std::weak_ptr<CInstallSteps> running;
    {
        auto worker = Worker(6);
        running = worker;
        worker->Resume();
    }
    // The download never ends by itself; only the cancel switch ends it.
    ASSERT_TRUE(WaitFor([&] { return !m_service.PackageRequests().empty(); }));
    // lock yields null if the worker has already ended, and Cancel is called only on a live one.
    if (auto worker = running.lock()) {
        worker->Cancel();
    }
    ASSERT_TRUE(WaitFor([&] { return running.expired(); })) << "the download did not stop";
    ASSERT_TRUE(WaitFor([&] { return m_page->m_messages.size() >= 3; }));
    EXPECT_EQ(m_page->m_messages.back(), (Message{k32871, 0, 0}));
    // fs::is_empty reports an error for a folder that does not exist, so the folder must remain,
    // just without the partial file.
    EXPECT_TRUE(fs::is_empty(SetupFolder())) << "a partial download was left behind";
}

TEST_F(WorkerStepTest, AWorkerWhosePageIsGoneFinishesWithoutIt) {
    m_service.SetManifest(-1, "WINNOWSDK", "*", testbed::BuildManifest({}));
    m_service.SetManifest(-1, "WINNOWDefXML", "*", testbed::BuildManifest({}));
    std::weak_ptr<CInstallSteps> running;
    {
        auto worker = Worker(2);
        running = worker;
        // The page is destroyed after the owner took its handle and before the step starts, so
        // every report is aimed at a page that no longer exists.
        m_page.reset();
        worker->Resume();
    }
    // EXPECT rather than ASSERT: the test only needs the step to end.
    EXPECT_TRUE(WaitFor([&] { return running.expired(); }));
}

// ---- The fetch routines ----

TEST_F(WorkerStepTest, ProductDownloadWithNothingNewerGivesPhase4WithoutAPath) {
    m_service.SetManifest(-1, "Software", "*", testbed::BuildManifest({}));
    // Step 0 posts no page messages; its outcome is read from the progress fields.
    RunStep(0, 0);
    EXPECT_EQ(m_progress->Phase(), 4);
    EXPECT_EQ(m_progress->m_csPackagePath, "");
    // The log line shows the direct download function was chosen, as no proxy was switched on.
    EXPECT_THAT(Log(), HasSubstr("There is no proxy so we will call PylonDownload."));
}

TEST_F(WorkerStepTest, ProductDownloadStoresThePackageAndMovesTheBar) {
    m_service.AddPackage("OmbraSetup-7.1.0.0.bin", std::string(50000, 'p'));
    m_service.SetManifest(-1, "Software", "*",
                          testbed::BuildManifest({testbed::Entry("OmbraSetup-7.1.0.0.bin",
                                                                 "0.0.0.0", "7.1.0.0", false)}));
    // The step starts with 100 of bar to cover; afterwards none remains and the offset stands at
    // 65, as the checks below require.
    m_progress->m_dSpan = 100;
    m_progress->m_dRemaining = 100;
    RunStep(0, 0);
    EXPECT_EQ(m_progress->Phase(), 4);
    EXPECT_EQ(m_progress->m_csPackagePath, (SetupFolder() / "OmbraSetup-7.1.0.0.bin").string());
    EXPECT_EQ(m_progress->m_csPackageFolder, SetupFolder().string());
    EXPECT_EQ(m_progress->m_dRemaining.load(), 0.0);
    EXPECT_EQ(m_progress->m_dOffset.load(), 65.0);
    EXPECT_THAT(Log(), HasSubstr("We have downloaded the latest version of the software."));
}

TEST_F(WorkerStepTest, DefinitionsNotFoundEndInTheErrorPhaseWithTheirText) {
    m_service.AddPackage("defs-500.dat", "definitions");
    testbed::PackageFault missing;
    missing.status = 404;
    // The package is listed in the manifest but answered with 404.
    m_service.SetPackageFault("defs-500.dat", missing);
    m_service.SetManifest(
        -1, "ThreatDef", "*",
        testbed::BuildManifest({testbed::Entry("defs-500.dat", "0", "500", false)}));
    RunStep(1, 0);
    EXPECT_EQ(m_progress->Phase(), 13);
    // The message says why as well.
    EXPECT_EQ(m_progress->m_csInstallFailedMessage,
              resources::String(270) +
                  "\r\n\r\nThe Ombra update service answered with an error (HTTP 404). Please "
                  "try again later.");
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("It has failed to download the latest version of the threat "
                               "definitions. [the server answered 404]."));
    // The raw status also appears under the method's own context column.
    EXPECT_THAT(log, HasSubstr("CInstallSteps::MIPYLONDownloadTDNow:\tHTTP Error:404"));
}

// What the proxy download function was given, before it runs for real.
struct ProxyCall {
    std::string server;
    // port and hasCredentials start at values no call would pass, so a field left unset shows in
    // the comparisons.
    int port = 0;
    int hasCredentials = -1;
    std::string user;
    std::string password;
};
// Global because a plain function pointer carries no state; cleared at the start of each case.
std::vector<ProxyCall> g_proxyCalls;

int RecordingProxyDownload(const char* proxyServer, int proxyPort, int hasCredentials,
                           const char* reserved, const char* proxyUser, const char* proxyPassword,
                           const char* baseUrl, int product, const char* appVersion,
                           const char* siteId, const char* status, int stage, const char* vendor,
                           const char* package, const char* language, const char* userKey,
                           const char* requestorPackageVersion, const char* downloadFolder,
                           char* outPath, int outPathSize, unsigned* httpStatus,
                           PylonProgressCallback callback, void* userData) {
    // Recorded before forwarding, so the arguments are kept even when the real download then
    // fails.
    g_proxyCalls.push_back({proxyServer, proxyPort, hasCredentials, proxyUser, proxyPassword});
    // The real proxy download still runs, so the package travels through the proxy.
    return PylonProxyDownload(proxyServer, proxyPort, hasCredentials, reserved, proxyUser,
                              proxyPassword, baseUrl, product, appVersion, siteId, status, stage,
                              vendor, package, language, userKey, requestorPackageVersion,
                              downloadFolder, outPath, outPathSize, httpStatus, callback, userData);
}

TEST_F(WorkerStepTest, ProxyArgumentsReachTheProxyFunctionAndTheProxy) {
    // A local proxy that accepts only the user and password set below.
    TinyproxyFixture proxy({"alice", "s3cret", {}});
    m_service.AddPackage("OmbraSetup-7.1.0.0.bin", "product");
    m_service.SetManifest(-1, "Software", "*",
                          testbed::BuildManifest({testbed::Entry("OmbraSetup-7.1.0.0.bin",
                                                                 "0.0.0.0", "7.1.0.0", false)}));
    m_app->m_bUseProxy = true;
    m_app->m_strProxyServer = proxy.Host();
    m_app->m_bProxyUserGiven = true;
    m_app->m_strProxyUser = "alice";
    m_app->m_strProxyPassword = "s3cret";
    // Port text as the app stores it, the number the worker must pass on, and whether the download
    // gets through; with 8080 the test expects no proxy to answer.
    const struct {
        std::string portText;
        int port;
        bool reachesProxy;
    } cases[] = {
        {std::to_string(proxy.Port()), proxy.Port(), true},
        // Read like wtol: the leading digits.
        {"8080", 8080, false},
        {std::to_string(proxy.Port()) + "x", proxy.Port(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portText);
        g_proxyCalls.clear();
        m_progress->SetPhase(0);
        m_app->m_strProxyPort = c.portText;
        std::weak_ptr<CInstallSteps> running;
        {
            auto worker = Worker(0);
            // Set before Resume so the step's thread calls the recording function.
            worker->m_pfnProxyDownload = RecordingProxyDownload;
            running = worker;
            worker->Resume();
        }
        ASSERT_TRUE(WaitFor([&] { return running.expired(); }));
        ASSERT_EQ(g_proxyCalls.size(), 1u);
        EXPECT_EQ(g_proxyCalls[0].server, "127.0.0.1");
        EXPECT_EQ(g_proxyCalls[0].port, c.port);
        EXPECT_EQ(g_proxyCalls[0].hasCredentials, 1);
        EXPECT_EQ(g_proxyCalls[0].user, "alice");
        EXPECT_EQ(g_proxyCalls[0].password, "s3cret");
        // Phase 4 when the package arrived through the proxy, 13 when it could not be reached.
        EXPECT_EQ(m_progress->Phase(), c.reachesProxy ? 4 : 13);
    }
    EXPECT_THAT(Log(), HasSubstr("There is a proxy so we will call PylonProxyDownload."));
    // The proxy itself carried the package download.
    EXPECT_THAT(proxy.Log(), HasSubstr("/packages/OmbraSetup-7.1.0.0.bin"));
}

// The manifest queries of steps 2 and 6 take the proxy the downloads take:
// with the right password they reach the service through it, with a wrong
// one nothing reaches the service.
TEST_F(WorkerStepTest, ManifestQueriesGoThroughTheProxyWithItsCredentials) {
    TinyproxyFixture proxy({"alice", "s3cret", {}});
    m_service.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
    m_service.SetManifest(-1, "WINNOWSDK", "*", testbed::BuildManifest({}));
    m_service.SetManifest(-1, "WINNOWDefXML", "*", testbed::BuildManifest({}));
    m_app->m_bUseProxy = true;
    m_app->m_strProxyServer = proxy.Host();
    m_app->m_strProxyPort = std::to_string(proxy.Port());
    m_app->m_bProxyUserGiven = true;
    m_app->m_strProxyUser = "alice";
    // Wrong password first; each pass counts only the requests made after its own starting point.
    for (const bool right : {false, true}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        m_app->m_strProxyPassword = right ? "s3cret" : "wrong";
        const size_t before = m_service.Requests().size();
        // The workers are created but never resumed, so the manifest methods run on the test
        // thread.
        EXPECT_EQ(Worker(6)->MIPYLONGetInstallerManifestsNow(), right);
        EXPECT_EQ(Worker(2)->MIPYLONGetWINNOWManifestsNow(), right);
        const auto requests = m_service.Requests();
        // Three queries get through with the right password, one for step 6's installer and two
        // for step 2's packages; none with a wrong one.
        ASSERT_EQ(requests.size() - before, right ? 3u : 0u);
        for (size_t i = before; i < requests.size(); ++i) {
            // The proxy adds a Via header naming itself, which shows each request came through it.
            EXPECT_THAT(requests[i].Header("Via"), HasSubstr("tinyproxy")) << requests[i].target;
        }
    }
}

TEST_F(WorkerStepTest, TheFirstNewerInstallerByCharacterOrderWins) {
    m_service.AddPackage("InstallOmbra-7.0.4.9.exe", std::string(900, 'a'));
    m_service.AddPackage("InstallOmbra-7.0.4.10.exe", std::string(1000, 'b'));
    m_service.SetManifest(
        -1, "SoftwareInstaller", "*",
        testbed::BuildManifest(
            {testbed::Entry("InstallOmbra-7.0.4.9.exe", "0.0.0.0", "7.0.4.91", false),
             testbed::Entry("InstallOmbra-7.0.4.10.exe", "0.0.0.0", "7.0.4.101", false)}));
    // Not resumed; the manifest method is called directly.
    auto worker = Worker(6);
    EXPECT_TRUE(worker->MIPYLONGetInstallerManifestsNow());
    EXPECT_EQ(worker->m_nInstallerSize, 900);
    EXPECT_EQ(m_app->m_strNewestInstallerVersion, "7.0.4.9");
    EXPECT_EQ(m_app->m_strInstallerRequestVersion, "7.0.4.9");
    EXPECT_THAT(worker->m_strInstallerUrl, HasSubstr("InstallOmbra-7.0.4.9.exe"));
    EXPECT_THAT(Log(), HasSubstr("SoftwareInstaller is available; size=<900>"));
}

} // namespace
} // namespace ombra::test
