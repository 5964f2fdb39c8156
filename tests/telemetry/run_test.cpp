// The telemetry of a whole run: the start-up data points, the hooks, and the
// upload when the wizard is torn down.

#include "app/InstallOmbraApp.h"
#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "telemetry/KVMetric.h"
#include "telemetry/TelemetryUpload.h"
#include "tests/support/HttpTestServer.h"
#include "tests/telemetry/TelemetryFixture.h"
#include "tests/ui/UiFixture.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/TelemetryHooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

namespace ombra::test {
namespace {

// The only path the test server answers; each request it receives counts as one upload.
constexpr const char* kPath = "/SentryNetRestService/SendFileService.svc/SentryNetTransferFile";
// Given as the proxy password on the command line. The run test checks it reaches neither the
// upload nor the log, and that the Command Line point shows asterisks in its place.
constexpr const char* kPassword = "pr0xy-s3cret";

// Fixed answers that make the start-up points predictable. Kernel "6.1" yields dwMajorVersion 6
// and dwMinorVersion 1, service pack 12 yields wServicePackMajor 12, and the executable path
// becomes m_strInstallAppPath.
class RunSystem : public platform::CSystemInfo {
public:
    bool IsProcessElevated() const override { return true; }
    std::string KernelVersion() const override { return "6.1"; }
    int ServicePack() const override { return 12; }
    std::string MachineGuid() const override { return m_strGuid; }
    fs::path ExecutablePath() const override { return "/opt/setup/InstallOmbra"; }
    // Public so a test can clear it; an empty value makes the app skip the Machine GUID point.
    std::string m_strGuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
};

// The toolkit of the run: the hooks and the real wizard, which is set up
// and torn down without waiting for a user.
class RunShell : public IAppShell {
public:
    explicit RunShell(std::shared_ptr<ui::IDialogServices> services)
        : m_services(std::move(services)) {}
    bool Initialise() override { return true; }
    void ShowMessage(const std::string& text, Icon) override { m_messages.push_back(text); }
    // Counts installs so the run test can require exactly one.
    void InstallTelemetryHooks(CKVMetric& metric) override {
        ++m_nHookInstalls;
        ui::CTelemetryHooks::Install(metric);
    }
    // These become the DPI X (120) and DPI Y (144) points.
    std::pair<int, int> ScreenDpi() override { return {120, 144}; }
    // Runs the wizard's life in order without an event loop. Showing and hiding it yield its
    // Entered and Exited points, and OnDestroy sends the telemetry file, as the log line checked
    // later shows.
    void RunMainDialog() override {
        ui::CInstallOmbraDlg dialog(*CInstallOmbraApp::Instance(), m_services);
        dialog.OnInitDialog();
        dialog.show();
        dialog.hide();
        dialog.OnDestroy();
        ++m_nDialogRuns;
    }

    std::shared_ptr<ui::IDialogServices> m_services;
    std::vector<std::string> m_messages;
    int m_nHookInstalls = 0;
    int m_nDialogRuns = 0;
};

class TelemetryRunTest : public SandboxTest {
protected:
    TelemetryRunTest() {
        TestApplication();
        // Turned off so the run is the same on any screen; the destructor restores the default
        // with nullopt.
        ui::SetHighDpiOverride(false);
        // Points the upload setting at the test server, so the wizard's upload lands there.
        EXPECT_TRUE(m_store.SetString(platform::Hive::Machine, TelemetryUpload::kSettingsKey,
                                      "SentryNetHost", m_server.HostPort()));
        ScriptedResponse accepted;
        // An empty body with the response's other fields left as they are.
        accepted.body = "";
        m_server.On(kPath, accepted);
    }
    ~TelemetryRunTest() override {
        // The app installs the hooks through the shell, so they are taken off here for the next
        // test.
        ui::CTelemetryHooks::Remove();
        ui::SetHighDpiOverride(std::nullopt);
    }

    // Starts from the Linux services around the shell, then swaps in the test's system, drives and
    // metric. The shared metric stays inspectable after the app is done with it.
    std::unique_ptr<CInstallOmbraApp> MakeApp(std::vector<std::string> args) {
        CAppServices services = CAppServices::Linux(m_shell);
        services.system = m_system;
        services.drives = std::make_shared<UiDrives>();
        services.metric = m_metric;
        return std::make_unique<CInstallOmbraApp>(std::move(services), std::move(args));
    }

    std::string LogText() const {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    // The telemetry documents the endpoint received.
    std::vector<KvXmlTelemetry::CTelemetry> Uploads() const {
        std::vector<KvXmlTelemetry::CTelemetry> documents;
        for (const auto& request : m_server.Requests()) {
            KvXmlSentryNetTransfer::CSentryNetTransfer transfer;
            EXPECT_TRUE(
                KvXml::UnmarshalFromBytes(transfer, request.body.data(), request.body.size()));
            documents.push_back(transfer.m_Telemetry);
        }
        return documents;
    }

    HttpTestServer m_server;
    platform::CSettingsStore m_store;
    std::shared_ptr<RunSystem> m_system = std::make_shared<RunSystem>();
    std::shared_ptr<RunShell> m_shell =
        std::make_shared<RunShell>(std::make_shared<FakeDialogServices>());
    std::shared_ptr<CKVMetric> m_metric = std::make_shared<CKVMetric>();
};

TEST_F(TelemetryRunTest, StartUpRecordsItsDataPointsAndTheWizardSendsThem) {
    auto app = MakeApp({"/SKIPCHECK", "/PROXYSERVER", "proxy.example", "/PROXYPASSWORD", kPassword,
                        "/SVEN", "VendorX"});
    // InitInstance returns false here, once the wizard has run exactly once.
    EXPECT_FALSE(app->InitInstance());
    EXPECT_EQ(m_shell->m_nDialogRuns, 1);
    EXPECT_EQ(m_shell->m_nHookInstalls, 1);
    EXPECT_FALSE(m_metric->IsRecording());

    // This run's document was sent and deleted.
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The folder is empty after the upload, so the sent file was deleted.
    EXPECT_TRUE(FilesIn(m_sandbox.Tmp() / "Ombra/Telemetry").empty());
    const auto& document = uploads.front();
    EXPECT_EQ(document.m_strProcessName, "InstallOmbra");
    EXPECT_EQ(document.m_strComponent, "InstallOmbra");
    EXPECT_TRUE(document.m_strSiteID.IsSet());
    // Entered and Exited come from the hooks, so dropping them leaves the start-up points in the
    // order recorded.
    std::vector<std::pair<std::string, std::string>> startUp;
    for (const auto& point : Points(document)) {
        if (point.second != "Entered" && point.second != "Exited") {
            startUp.push_back(point);
        }
    }
    EXPECT_THAT(
        startUp,
        ElementsAre(Pair("Laguage ID", "1033"), Pair("dwMajorVersion", "6"),
                    Pair("dwMinorVersion", "1"), Pair("wServicePackMajor", "12"),
                    Pair("wServicePackMinor", "0"), Pair("wSuiteMask", "0"),
                    Pair("wProductType", "1"), Pair("DPI X", "120"), Pair("DPI Y", "144"),
                    Pair("Machine GUID", m_system->m_strGuid),
                    Pair("Command Line", "/SKIPCHECK /PROXYSERVER proxy.example /PROXYPASSWORD "
                                         "******** /SVEN VendorX"),
                    Pair("InstallOmbra Version", ""),
                    Pair("m_strInstallAppPath", "/opt/setup/InstallOmbra"),
                    Pair("m_strInstalledVersion", "6.0.0.0"), Pair("m_nNewProductCode", "405"),
                    Pair("m_strPylonLangId", "EN"), Pair("m_strPylonVendor", "VendorX"),
                    Pair("m_nStartPage", "0")));
    // The wizard's window and its first page were visited.
    EXPECT_THAT(Points(document), Contains(Pair("Ombra Setup", "Entered")));
    // The first wizard page's Entered point proves the hooks saw it.
    EXPECT_THAT(Points(document), Contains(Pair("PageWelcome", "Entered")));

    // The password is in neither the telemetry nor the log.
    EXPECT_THAT(m_server.Requests().front().body, Not(HasSubstr(kPassword)));
    const std::string log = LogText();
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    EXPECT_THAT(log, HasSubstr("KVWinHttp\tCInstallOmbraApp::_InitTelemetry:\tInitializing "
                               "Telemetry"));
    EXPECT_THAT(log, HasSubstr("KVWinHttp\tCInstallOmbraApp::_InitTelemetry:\tTelemetry "
                               "initialized"));
    // The log names the file sent from the telemetry folder; only its start up to "TEL-{" is
    // checked.
    EXPECT_THAT(log, HasSubstr("KVWinHttp\tCInstallOmbraDlg::OnDestroy:\tTelemetry file sent: " +
                               (m_sandbox.Tmp() / "Ombra/Telemetry/TEL-{").string()));
}

TEST_F(TelemetryRunTest, AMachineWithoutIdSkipsThatDataPoint) {
    m_system->m_strGuid.clear();
    auto app = MakeApp({});
    // Only telemetry start-up is run, without the wizard, so the recording is still open and is
    // stopped at the end.
    ASSERT_TRUE(app->_InitTelemetry());
    const auto points = Points(m_metric->Document());
    // The missing id drops its point but not the ones after it; an empty command line still gives
    // a Command Line point.
    EXPECT_THAT(points, Not(Contains(testing::Key("Machine GUID"))));
    EXPECT_THAT(points, Contains(Pair("Command Line", "")));
    EXPECT_THAT(LogText(), HasSubstr("CInstallOmbraApp::_InitTelemetry:\tError recording machine "
                                     "guid"));
    m_metric->StopRecording();
}

TEST_F(TelemetryRunTest, ARelaunchAfterARestartRecordsIt) {
    auto app = MakeApp({"/R", "/SKIPCHECK"});
    ASSERT_TRUE(app->_InitTelemetry());
    // The /R argument makes command-line processing set m_bRestarting.
    ASSERT_TRUE(app->_ProcessCommandLine());
    ASSERT_TRUE(app->m_bRestarting);
    // The test child stands in as the program to relaunch, so nothing real is started.
    app->m_strInstallAppPath = TEST_CHILD_EXE;
    app->RelaunchWithElevation(false, "");
    // The relaunch records the restart flag as a boolean point, "TRUE".
    EXPECT_THAT(Points(m_metric->Document()), Contains(Pair("m_bRestarting", "TRUE")));
    m_metric->StopRecording();
}

} // namespace
} // namespace ombra::test
