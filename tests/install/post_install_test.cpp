// The settings the setup program changes in a freshly installed product and
// the first scan of running programs, against the product service stand-in
// on a private bus. What each step did is read back from the documents the
// service keeps in its state folder.
#include "app/InstallOmbraApp.h"
#include "documents/KvXml.h"
#include "product/ClientUtils.h"
#include "product/PostInstallConfig.h"
#include "product/ServerConnection.h"
#include "product/SinkCoupler.h"
#include "tests/app/AppFixture.h"
#include "tests/product/ProductFixture.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace ombra::test {
namespace {

// Runs each post-install configuration step of CPostInstallConfig against the service started by
// ProductServiceTest, then checks the XML it writes to its state folder and the log lines each
// step emits under its own CPageProgress context. SetUp builds the application and the config
// object from it and plants the install folder, definitions state and starting documents. Tests
// that need a live connection hold a CServerConnectionInstance for their whole body, and failure
// cases arm the service's FailMethod command so one interface method fails. kNoInstance is the log
// message counted when a step finds no connection instance.
constexpr const char* kNoInstance = "Failed to get the ServerConnection instance.";

// Records every scan progress state in arrival order, so a test can poll Ended() from WaitFor and
// then look at the final state.
class ScanSink : public CKVScanControlEventsSinkImpl {
public:
    // The second callback argument is ignored; only the state number matters to these tests.
    void ScanProgressStateCB(int32_t state, bool) override { m_states.push_back(state); }
    // The stand-in ends a scan with 107 (completed) or 112 (aborted).
    bool Ended() const {
        // An empty list counts as not ended, so a wait that starts before the first callback keeps
        // polling instead of passing at once.
        return !m_states.empty() && (m_states.back() == 107 || m_states.back() == 112);
    }
    std::vector<int32_t> m_states;
};

// Keeps only the status argument of each merge callback; the full-install test waits until the
// last one equals 3.
class DefinitionsSink : public CKVThreatDefinitionsEventsSinkImpl {
public:
    void ThreatDefMergeCB(int32_t, int32_t status, int32_t, int32_t) override {
        m_statuses.push_back(status);
    }
    std::vector<int32_t> m_statuses;
};

class PostInstallTest : public ProductServiceTest {
protected:
    // Returns early on a fatal failure in the base fixture, so nothing is planted over a service
    // fixture that did not finish its own set-up.
    void SetUp() override {
        ProductServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The application gets the harness services and an empty argument list; m_harness must
        // outlive it, which member order and TearDown both keep.
        m_app =
            std::make_unique<CInstallOmbraApp>(m_harness.Services(), std::vector<std::string>{});
        // The application's own logger set-up runs at a lower threshold.
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
        // The config object is built from the application, so tests can steer a step through m_app
        // fields such as m_nNewProductCode and m_bUpdate.
        m_config = std::make_unique<product::CPostInstallConfig>(*m_app);

        // The install folder lies under the sandbox root, so each test starts from an empty
        // Definitions folder.
        m_install = m_sandbox.Root() / "opt/Ombra";
        fs::create_directories(m_install / "Definitions");
        // The folder path is written with a trailing newline.
        WriteState("InstallFolder", m_install.string() + "\n");
        WriteState("DefVersion", "41 2026-03-01");
        WriteState("DefFresh", "1");
        // The product's documents that exist right after its installer ran.
        KvXmlServiceConfig::CServiceConfig service;
        service.m_strSiteID = "site-7";
        service.m_bEmailAV = false;
        WriteDocument("ServiceConfig.xml", service);
        // A default-constructed definitions document, so the interval starts at whatever that
        // type's default is.
        WriteDocument("DefinitionUpdateConfig.xml",
                      KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig());
        // A data file with only a comment line makes the library report nothing, which the
        // full-install test expects as "No incompatible programs were found".
        PlantIncompatibles("# nothing installed\n");
    }

    void TearDown() override {
        // m_config is released before m_app, the reverse of the order they were built in, since it
        // was built from *m_app.
        m_config.reset();
        m_app.reset();
        ProductServiceTest::TearDown();
    }

    // The incompatible-programs library in the product's definitions, and
    // what its data file makes it report.
    void PlantIncompatibles(const std::string& data) {
        // INCOMPAT_DIR comes from the build; overwrite_existing lets a test call this again after
        // SetUp already copied the library, where a plain copy would fail because the file exists.
        fs::copy_file(fs::path(INCOMPAT_DIR) / "IncompatiblePrograms.so",
                      m_install / "Definitions/IncompatiblePrograms.so",
                      fs::copy_options::overwrite_existing);
        // Only the data file differs between calls; it decides what the library reports.
        WriteFile(m_install / "Definitions/incompats.dat", data);
    }

    template <class T>
    void WriteDocument(const std::string& file, const T& document) {
        std::string xml;
        ASSERT_TRUE(KvXml::MarshalToUtf8(document, xml));
        WriteState(file, xml);
    }

    template <class T>
    T ReadDocument(const std::string& file) {
        T document;
        const std::string bytes = ReadState(file);
        EXPECT_TRUE(KvXml::UnmarshalFromBytes(document, bytes.data(), bytes.size())) << file;
        return document;
    }

    bool StateExists(const std::string& file) const { return fs::exists(m_state / file); }

    // The lines a step logged, as "<level> <message>".
    static std::vector<std::string> StepLines(const std::string& step) {
        std::vector<std::string> lines;
        for (const auto& entry : Log()) {
            if (entry.system == "KVMetric" && entry.context == "CPageProgress::" + step) {
                lines.push_back(entry.level + " " + entry.message);
            }
        }
        return lines;
    }

    // Sends both names to the service as Latin-1 strings; the failure stays armed until a "Reset"
    // command, as the failure-case loop relies on.
    void FailMethod(const char* iface, const char* method) {
        Command("FailMethod", {QString::fromLatin1(iface), QString::fromLatin1(method)});
    }

    // Declared before m_app, so even without TearDown it would be destroyed after the application
    // built from its services.
    AppHarness m_harness;
    std::unique_ptr<CInstallOmbraApp> m_app;
    std::unique_ptr<product::CPostInstallConfig> m_config;
    fs::path m_install;
};

// Walks the whole post-install path in the order the progress page uses, then checks every
// document it produced and every line each step logged.
TEST_F(PostInstallTest, AFreshInstallConfiguresTheProductAndRunsTheFirstScan) {
    StartService();
    // Until the product stores them, these documents do not exist.
    for (const char* file :
         {"ScanConfig.xml", "EMailAVConfig.xml", "APConfig.xml", "FirewallConfig.xml"}) {
        EXPECT_FALSE(StateExists(file)) << file;
    }
    EXPECT_FALSE(fs::exists(m_install / "Definitions/CatID.vdx"));

    // Held for the whole test, so no step should log kNoInstance; the final check counts zero of
    // them.
    CServerConnectionInstance connection;
    CThreatDefinitionsSinkCoupler defsCoupler;
    CScanControlSinkCoupler scanCoupler;

    // The order in which the progress page runs the steps.
    EXPECT_TRUE(m_config->CheckThreatDefUpdateinterval());
    EXPECT_TRUE(m_config->EnableActiveProtection());
    EXPECT_TRUE(m_config->EnableAutoDisposition());
    EXPECT_TRUE(m_config->EnableScheduledScans());
    EXPECT_TRUE(m_config->EnableEmailAV());
    EXPECT_TRUE(m_config->EnableFirewallSimpleMode());
    EXPECT_TRUE(m_config->EnableSentryNet(false));

    // A definitions package file under the sandbox root, handed to ClientUtils::ApplyThreatUpdate
    // by path.
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    WriteFile(package, "definitions");
    DefinitionsSink defsSink;
    // Advising before the update is applied means no merge callback can be sent before the sink is
    // listening.
    ASSERT_TRUE(defsCoupler.Advise(&defsSink));
    ASSERT_TRUE(ClientUtils::ApplyThreatUpdate(package.c_str()));
    ASSERT_TRUE(
        WaitFor([&] { return !defsSink.m_statuses.empty() && defsSink.m_statuses.back() == 3; }));
    EXPECT_TRUE(defsCoupler.Unadvise());
    EXPECT_TRUE(fs::exists(m_install / "Definitions/CatID.vdx"));

    ScanSink scanSink;
    // The step advises the coupler with the given sink itself, which IsAdvised confirms right
    // after.
    ASSERT_TRUE(m_config->ScanRunningProcesses(scanCoupler, &scanSink));
    EXPECT_TRUE(scanCoupler.IsAdvised());
    // While the scan runs the user is not shown its results.
    EXPECT_FALSE(ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml")
                     .m_bShowUserScanResultsManual.Get());
    // The flag is set because the step had to hide manual results; RestoreScanConfig later relies
    // on it to put them back.
    EXPECT_TRUE(m_config->m_bScanConfigChanged);
    ASSERT_TRUE(WaitFor([&] { return scanSink.Ended(); }));
    // The last state must be 107, the completed end, not 112.
    EXPECT_EQ(scanSink.m_states.back(), 107);
    // Unadvised before the restore, so no scan callback reaches the sink while the configuration
    // is being stored again.
    scanCoupler.Unadvise();
    m_config->RestoreScanConfig();

    // The definitions are updated every 30 minutes.
    EXPECT_EQ(ReadDocument<KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig>(
                  "DefinitionUpdateConfig.xml")
                  .m_nUpdateInterval.Get(),
              130u);
    // Exact text comparisons, so any added or changed attribute in these documents fails the test.
    EXPECT_EQ(ReadState("APConfig.xml"), "<APConfig Enabled=\"true\"/>\n");
    EXPECT_EQ(ReadState("FirewallConfig.xml"), "<FirewallConfig ResetToDefault=\"0 1\"/>\n");

    // EnableSentryNet(false) stored both opt-ins off, and the site ID planted in SetUp survived
    // every read-modify-write of this document.
    const auto service = ReadDocument<KvXmlServiceConfig::CServiceConfig>("ServiceConfig.xml");
    EXPECT_TRUE(service.m_bEmailAV.Get());
    EXPECT_FALSE(service.m_bOptInToSentryNet.Get());
    EXPECT_FALSE(service.m_bOptInToSentryNetUploadFiles.Get());
    EXPECT_EQ(service.m_strSiteID, "site-7");

    // E-mail protection for other clients only, on the product's monitors.
    const auto email = ReadDocument<KvXmlEmailAVConfig::CEmailConfig>("EMailAVConfig.xml");
    EXPECT_TRUE(email.m_bEnabled.Get());
    EXPECT_FALSE(email.m_bOutlookClientEnabled.Get());
    EXPECT_FALSE(email.m_bOutlookExpressClientEnabled.Get());
    EXPECT_TRUE(email.m_bOtherClientEnabled.Get());
    EXPECT_FALSE(email.m_bSpamFilteringEnabled.Get());
    EXPECT_EQ(email.m_nMaxAttachmentSizeMB.Get(), 25u);
    EXPECT_TRUE(email.m_bMonitorsPresent);
    // The monitors are checked in the raw XML by their port attributes only.
    const std::string emailText = ReadState("EMailAVConfig.xml");
    EXPECT_NE(emailText.find("Port=\"110\""), std::string::npos) << emailText;
    EXPECT_NE(emailText.find("Port=\"25\""), std::string::npos) << emailText;

    const auto scan = ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml");
    EXPECT_FALSE(scan.m_bDefaultConfig.Get());
    EXPECT_FALSE(scan.m_bShowUserScanResultsScheduled.Get());
    EXPECT_TRUE(scan.m_bShowUserScanResultsManual.Get()) << "put back after the scan";
    // EnableScheduledScans leaves exactly one schedule; its details are covered by the weekly
    // quick scan test.
    ASSERT_EQ(scan.m_ScanSchedules.m_ScanSchedule.size(), 1u);
    EXPECT_EQ(scan.m_ScanSchedules.m_ScanSchedule[0].m_strScanScheduleName, "Default Quick Scan");
    // The product's quick and full scans stay as they were; the custom scan
    // is added for running programs only.
    ASSERT_EQ(scan.m_ScanSettings.m_ScanSetting.size(), 3u);
    const auto& full = scan.m_ScanSettings.m_ScanSetting[1];
    EXPECT_EQ(full.m_nScanType.Get(), 1u);
    EXPECT_TRUE(full.m_bKVCS_OPT_SCAN_FILES.Get());
    const auto& custom = scan.m_ScanSettings.m_ScanSetting[2];
    EXPECT_EQ(custom.m_nScanType.Get(), 2u);
    EXPECT_TRUE(custom.m_bKVCS_OPT_SCAN_PROCESSES.Get());
    EXPECT_TRUE(custom.m_bKVCS_OPT_SCAN_PROCESSES_DEEP.Get());
    EXPECT_FALSE(custom.m_bKVCS_OPT_SCAN_FILES.Get());
    // IsSet tells an option stored explicitly as false apart from one left absent; the custom
    // setting names the file option as false.
    EXPECT_TRUE(custom.m_bKVCS_OPT_SCAN_FILES.IsSet());
    EXPECT_TRUE(custom.m_bPathsToScanPresent);
    // The paths list is present but empty, so the custom scan covers running programs and no
    // folders.
    EXPECT_THAT(custom.m_PathsToScan.m_Paths, IsEmpty());
    EXPECT_TRUE(scan.m_bThreatCategoryActionsPresent) << "the product's own lists are kept";

    EXPECT_THAT(StepLines("CheckThreatDefUpdateinterval"),
                ElementsAre("TRA Threat Definitions update interval set to 30 minutes."));
    EXPECT_THAT(StepLines("EnableActiveProtection"),
                ElementsAre("TRA No incompatible programs were found; enabling active protection",
                            "TRA Active protection enabled"));
    // Steps that succeed without logging anything give an empty list.
    EXPECT_THAT(StepLines("EnableAutoDisposition"), IsEmpty());
    EXPECT_THAT(StepLines("EnableScheduledScans"), IsEmpty());
    EXPECT_THAT(StepLines("EnableEmailAV"), ElementsAre("VER Entering", "VER EmailAV enabled",
                                                        "VER Saved the EmailAV configuration.",
                                                        "VER Saved the Service configuration."));
    EXPECT_THAT(StepLines("EnableFirewallSimpleMode"), IsEmpty());
    EXPECT_THAT(StepLines("EnableSentryNet"), ElementsAre("TRA Sentrynet successfully disabled"));
    EXPECT_THAT(StepLines("ScanRunningProcesses"),
                ElementsAre("TRA Scan config set; starting custom scan"));
    // With a connection instance held throughout, no step or client operation logged the
    // missing-instance message.
    EXPECT_EQ(Count("CServerConnection::SynchronizeConnectionState", kNoInstance), 0);
}

// For each starting document the step must store both opt-in attributes explicitly with the
// requested value, including when they are absent or already hold it, and keep the site ID.
TEST_F(PostInstallTest, SentryNetWritesBothOptInsEvenWhenTheyAlreadyHadThatValue) {
    StartService();
    CServerConnectionInstance connection;
    struct Case {
        const char* document;
        bool enable;
    };
    // A document without the attributes stands for the product's defaults,
    // which are off already.
    const Case cases[] = {
        {"<ServiceConfig SiteID=\"kept\"/>", false},
        {"<ServiceConfig SiteID=\"kept\" OptInToSentryNet=\"false\" "
         "OptInToSentryNetUploadFiles=\"false\"/>",
         false},
        {"<ServiceConfig SiteID=\"kept\" OptInToSentryNet=\"true\" "
         "OptInToSentryNetUploadFiles=\"false\"/>",
         false},
        {"<ServiceConfig SiteID=\"kept\" OptInToSentryNet=\"false\"/>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // Each case overwrites the document before the step runs, so cases do not depend on one
        // another.
        WriteState("ServiceConfig.xml", c.document);
        EXPECT_TRUE(m_config->EnableSentryNet(c.enable));
        // The expected attribute value, quotes included, matched in the raw text.
        const std::string value = c.enable ? "\"true\"" : "\"false\"";
        const std::string text = ReadState("ServiceConfig.xml");
        EXPECT_NE(text.find("OptInToSentryNet=" + value), std::string::npos) << text;
        EXPECT_NE(text.find("OptInToSentryNetUploadFiles=" + value), std::string::npos) << text;
        EXPECT_NE(text.find("SiteID=\"kept\""), std::string::npos) << text;
    }
    // One line per case, in case order, with the enabling case last.
    EXPECT_THAT(StepLines("EnableSentryNet"), ElementsAre("TRA Sentrynet successfully disabled",
                                                          "TRA Sentrynet successfully disabled",
                                                          "TRA Sentrynet successfully disabled",
                                                          "TRA Sentrynet successfully enabled"));
}

TEST_F(PostInstallTest, OnlyTheProductWithAFirewallIsResetToSimpleMode) {
    StartService();
    CServerConnectionInstance connection;

    // With product code 411 the step fails, stores no firewall document and logs one error line.
    m_app->m_nNewProductCode = 411;
    EXPECT_FALSE(m_config->EnableFirewallSimpleMode());
    EXPECT_FALSE(StateExists("FirewallConfig.xml"));
    EXPECT_THAT(StepLines("EnableFirewallSimpleMode"),
                ElementsAre("ERR Unable to get the firewall config settings to set the various "
                            "simple mode settings. The default settings for the firewall may not "
                            "be set correctly."));

    // With product code 405 the step succeeds and stores the reset document.
    m_app->m_nNewProductCode = 405;
    EXPECT_TRUE(m_config->EnableFirewallSimpleMode());
    EXPECT_EQ(ReadState("FirewallConfig.xml"), "<FirewallConfig ResetToDefault=\"0 1\"/>\n");
    // The one line is the error from the 411 call, so success added nothing.
    EXPECT_EQ(StepLines("EnableFirewallSimpleMode").size(), 1u) << "no line on success";

    // The reset's own outcome does not change the answer.
    FailMethod("IKVFirewall", "FwResetToDefault");
    EXPECT_TRUE(m_config->EnableFirewallSimpleMode());
}

// The data file is planted before the service starts; the library then reports a program, so
// active protection is neither enabled nor stored, and only one line is logged.
TEST_F(PostInstallTest, ActiveProtectionStaysOffWhenIncompatibleProgramsAreInstalled) {
    PlantIncompatibles("Rival Antivirus\n");
    StartService();
    CServerConnectionInstance connection;
    EXPECT_FALSE(m_config->EnableActiveProtection());
    EXPECT_FALSE(StateExists("APConfig.xml"));
    EXPECT_THAT(
        StepLines("EnableActiveProtection"),
        ElementsAre("TRA Incompatible programs were found; not enabling active protection"));
}

// Starts from a configuration with a quick setting and two custom settings; the first scan must
// edit only the first custom setting, clearing the options it names and keeping everything else.
TEST_F(PostInstallTest, TheFirstScanReusesTheCustomScanSetting) {
    KvXmlScanConfig::CScanConfig existing;
    existing.m_bShowUserScanResultsManual = true;
    existing.m_bScanSettingsPresent = true;
    KvXmlScanConfig::CScanSetting quick;
    quick.m_nScanType = 0u;
    quick.m_bKVCS_OPT_SCAN_FILES = true;
    KvXmlScanConfig::CScanSetting custom;
    custom.m_nScanType = 2u;
    custom.m_bKVCS_OPT_SCAN_ALL_USERS = true;
    custom.m_bKVCS_OPT_SCAN_FILES = true;
    custom.m_bKVCS_OPT_SCAN_ARCHIVES = true;
    custom.m_bPathsToScanEnabled = true;
    custom.m_nMaxScanThreatLevel = 3;
    custom.m_bPathsToScanPresent = true;
    custom.m_PathsToScan.m_Paths.resize(2);
    custom.m_PathsToScan.m_Paths[0].m_strPath = "/home";
    custom.m_PathsToScan.m_Paths[1].m_strPath = "/srv";
    custom.m_bPathsToExcludePresent = true;
    custom.m_PathsToExclude.m_Paths.resize(1);
    custom.m_PathsToExclude.m_Paths[0].m_strPath = "/home/media";
    // A second custom setting is not the one the scan uses.
    KvXmlScanConfig::CScanSetting second;
    second.m_nScanType = 2u;
    second.m_bKVCS_OPT_SCAN_FILES = true;
    existing.m_ScanSettings.m_ScanSetting = {quick, custom, second};
    WriteDocument("ScanConfig.xml", existing);
    // As the service hands it out, every attribute marked as given.
    const auto before = ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml");
    StartService();
    CServerConnectionInstance connection;
    CScanControlSinkCoupler coupler;
    ScanSink sink;

    ASSERT_TRUE(m_config->ScanRunningProcesses(coupler, &sink));
    const auto scan = ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml");
    ASSERT_EQ(scan.m_ScanSettings.m_ScanSetting.size(), 3u);
    // The quick setting at index 0 is untouched.
    EXPECT_TRUE(scan.m_ScanSettings.m_ScanSetting[0] == before.m_ScanSettings.m_ScanSetting[0]);
    EXPECT_TRUE(scan.m_ScanSettings.m_ScanSetting[2] == before.m_ScanSettings.m_ScanSetting[2])
        << "only the first custom setting is changed";

    const auto& changed = scan.m_ScanSettings.m_ScanSetting[1];
    EXPECT_TRUE(changed.m_bKVCS_OPT_SCAN_PROCESSES.Get());
    EXPECT_TRUE(changed.m_bKVCS_OPT_SCAN_PROCESSES_DEEP.Get());
    // Each of these options was either set true by the test or left at its default, and the scan
    // stores all of them as false.
    for (const auto* option :
         {&changed.m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES, &changed.m_bKVCS_OPT_SCAN_COOKIES,
          &changed.m_bKVCS_OPT_SCAN_REGISTRY, &changed.m_bKVCS_OPT_SCAN_FILES,
          &changed.m_bKVCS_OPT_SCAN_ARCHIVES, &changed.m_bKVCS_OPT_SCAN_ROOTKITS,
          &changed.m_bPathsToScanEnabled}) {
        EXPECT_FALSE(option->Get());
    }
    // The scan paths list is kept present but emptied, dropping the two planted folders.
    EXPECT_TRUE(changed.m_bPathsToScanPresent);
    EXPECT_THAT(changed.m_PathsToScan.m_Paths, IsEmpty());
    // What the scan does not name is kept.
    EXPECT_TRUE(changed.m_bKVCS_OPT_SCAN_ALL_USERS.Get());
    EXPECT_EQ(changed.m_nMaxScanThreatLevel.Get(), 3);
    // Never set by the test, so its default of true is kept.
    EXPECT_TRUE(changed.m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES.Get());
    // Compared with the in-memory setting built above; the excluded folder passes through
    // unchanged.
    EXPECT_EQ(changed.m_PathsToExclude, custom.m_PathsToExclude);
    EXPECT_TRUE(changed.m_bPathsToExcludePresent);

    // The test ends only after the scan has sent its end state.
    ASSERT_TRUE(WaitFor([&] { return sink.Ended(); }));
}

// The step hides manual results only when they were shown, and RestoreScanConfig stores again only
// in that case.
TEST_F(PostInstallTest, ScanResultsAreShownAgainOnlyWhenTheFirstScanHidThem) {
    StartService();
    CServerConnectionInstance connection;
    for (const bool shownBefore : {true, false}) {
        SCOPED_TRACE(shownBefore ? "shown before" : "hidden before");
        KvXmlScanConfig::CScanConfig existing;
        existing.m_bShowUserScanResultsManual = shownBefore;
        WriteDocument("ScanConfig.xml", existing);
        CScanControlSinkCoupler coupler;
        ScanSink sink;
        ASSERT_TRUE(m_config->ScanRunningProcesses(coupler, &sink));
        // The changed flag is true only when results were shown before and so had to be hidden for
        // the scan.
        EXPECT_EQ(m_config->m_bScanConfigChanged, shownBefore);
        ASSERT_TRUE(WaitFor([&] { return sink.Ended(); }));
        coupler.Unadvise();

        // A store after the scan would replace this marker document.
        const std::string marker = "<ScanConfig RemovalText=\"marker\"/>";
        WriteState("ScanConfig.xml", marker);
        m_config->RestoreScanConfig();
        auto after = ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml");
        // When shown before, the restore replaces the marker with the configuration saved at the
        // first scan: results shown again and the processes option from the scan kept.
        if (shownBefore) {
            EXPECT_TRUE(after.m_bShowUserScanResultsManual.Get());
            EXPECT_EQ(after.m_ScanSettings.Find(2)->m_bKVCS_OPT_SCAN_PROCESSES.Get(), true)
                << "the configuration of the first scan is the one put back";
        } else {
            EXPECT_EQ(ReadState("ScanConfig.xml"), marker) << "stored only once";
        }
    }
}

// Two planted schedules, one with its own scan setting, must be replaced by a single weekly quick
// scan built from defaults.
TEST_F(PostInstallTest, TheWeeklyQuickScanReplacesEveryExistingSchedule) {
    KvXmlScanConfig::CScanConfig existing;
    existing.m_bScanSchedulesPresent = true;
    existing.m_ScanSchedules.m_ScanSchedule.resize(2);
    existing.m_ScanSchedules.m_ScanSchedule[0].m_nScheduleID = 4;
    existing.m_ScanSchedules.m_ScanSchedule[0].m_strScanScheduleName = "Nightly Full Scan";
    existing.m_ScanSchedules.m_ScanSchedule[0].m_nScanType = 1u;
    existing.m_ScanSchedules.m_ScanSchedule[0].m_bEnableMon = true;
    existing.m_ScanSchedules.m_ScanSchedule[0].m_bUseFileCache = true;
    existing.m_ScanSchedules.m_ScanSchedule[1].m_nScheduleID = 5;
    existing.m_ScanSchedules.m_ScanSchedule[1].m_bScanSettingPresent = true;
    existing.m_ScanSchedules.m_ScanSchedule[1].m_ScanSetting.m_bKVCS_OPT_SCAN_FILES = true;
    WriteDocument("ScanConfig.xml", existing);
    StartService();
    CServerConnectionInstance connection;

    EXPECT_TRUE(m_config->EnableScheduledScans());
    const auto scan = ReadDocument<KvXmlScanConfig::CScanConfig>("ScanConfig.xml");
    ASSERT_EQ(scan.m_ScanSchedules.m_ScanSchedule.size(), 1u);
    const auto& schedule = scan.m_ScanSchedules.m_ScanSchedule[0];
    // The new schedule always gets ID 1, though the planted ones used 4 and 5.
    EXPECT_EQ(schedule.m_nScheduleID.Get(), 1);
    EXPECT_EQ(schedule.m_strScanScheduleName, "Default Quick Scan");
    EXPECT_EQ(schedule.m_nScanType.Get(), 0u);
    // Runs at 23:00 on Sundays only.
    EXPECT_EQ(schedule.m_strStartTime, "23:00");
    EXPECT_TRUE(schedule.m_bEnableSun.Get());
    for (const auto* day :
         {&schedule.m_bEnableMon, &schedule.m_bEnableTue, &schedule.m_bEnableWed,
          &schedule.m_bEnableThu, &schedule.m_bEnableFri, &schedule.m_bEnableSat}) {
        EXPECT_FALSE(day->Get());
    }
    EXPECT_TRUE(schedule.m_bEnabled.Get());
    // File cache is off even though the planted schedule at index 0 had it on, so nothing is
    // carried over.
    EXPECT_FALSE(schedule.m_bUseFileCache.Get());
    ASSERT_TRUE(schedule.m_bScanSettingPresent);
    // The schedule's setting is a fresh quick-scan setting; the planted file option is not kept.
    EXPECT_EQ(schedule.m_ScanSetting.m_nScanType.Get(), 0u);
    EXPECT_FALSE(schedule.m_ScanSetting.m_bKVCS_OPT_SCAN_FILES.Get());
    EXPECT_TRUE(schedule.m_ScanSetting.m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES.Get())
        << "the schedule's setting keeps its defaults";
}

// Outside an update the interval is always stored as 130; during an update only an interval of 1
// becomes 130, so 9 stays 9.
TEST_F(PostInstallTest, TheDefinitionsIntervalOfAnUpdateIsChangedOnlyFromOne) {
    StartService();
    CServerConnectionInstance connection;
    struct Case {
        bool update;
        uint32_t before;
        uint32_t after;
    };
    const Case cases[] = {{false, 4, 130}, {false, 9, 130}, {true, 1, 130}, {true, 9, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "update " << c.update << ", interval " << c.before);
        KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig defs;
        defs.m_nUpdateInterval = c.before;
        WriteDocument("DefinitionUpdateConfig.xml", defs);
        // m_bUpdate on the application decides which rule the step applies.
        m_app->m_bUpdate = c.update;
        EXPECT_TRUE(m_config->CheckThreatDefUpdateinterval());
        EXPECT_EQ(ReadDocument<KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig>(
                      "DefinitionUpdateConfig.xml")
                      .m_nUpdateInterval.Get(),
                  c.after);
    }
    // Three of the four cases store 130 and log a line; the update case that keeps 9 logs nothing.
    EXPECT_EQ(StepLines("CheckThreatDefUpdateinterval").size(), 3u)
        << "an interval left alone is not logged";
}

// One step run while the service fails one of its methods.
struct FailureCase {
    const char* name;
    const char* iface;
    const char* method;
    const char* step;
    // Runs the step on the config object and returns what the step answered.
    std::function<bool(product::CPostInstallConfig&)> run;
    bool result;
    std::vector<std::string> lines;
    // For the e-mail step: whether the service's settings were stored with
    // e-mail protection on.
    std::optional<bool> emailAVStored = std::nullopt;
};

std::vector<FailureCase> FailureCases() {
    using C = product::CPostInstallConfig;
    // Read failures mostly make a step return false, but a failed store need not:
    // EnableAutoDisposition answers true silently, the e-mail saves only change a log line, and
    // CheckThreatDefUpdateinterval answers true on a failed read yet false on a failed store.
    // EnableEmailAV stops after "Entering" when the service settings cannot be read, but still
    // stores e-mail protection on when only its own settings are unreadable.
    return {
        {"service settings unreadable",
         "IKVService",
         "GetConfig",
         "EnableSentryNet",
         [](C& c) { return c.EnableSentryNet(false); },
         false,
         {"TRA Failed to get service config; sentrynet will not be disabled"}},
        {"service settings not stored",
         "IKVService",
         "SetConfig",
         "EnableSentryNet",
         [](C& c) { return c.EnableSentryNet(true); },
         false,
         {"TRA Failed to set service config; sentrynet will not be enabled"}},
        {"protection refused",
         "IKVActiveProtection",
         "EnableAP",
         "EnableActiveProtection",
         [](C& c) { return c.EnableActiveProtection(); },
         false,
         {"TRA No incompatible programs were found; enabling active protection",
          "TRA Failed to enable active protection"}},
        {"scan settings unreadable",
         "IKVScanControl",
         "GetConfig",
         "EnableAutoDisposition",
         [](C& c) { return c.EnableAutoDisposition(); },
         false,
         {"ERR Unable to get the scan config settings to set ShowUserScanResultsScheduled. The "
          "default settings for the Scan settings may not be set correctly."}},
        {"scan settings not stored",
         "IKVScanControl",
         "SetConfig",
         "EnableAutoDisposition",
         [](C& c) { return c.EnableAutoDisposition(); },
         true,
         {}},
        {"scan settings unreadable",
         "IKVScanControl",
         "GetConfig",
         "EnableScheduledScans",
         [](C& c) { return c.EnableScheduledScans(); },
         false,
         {"ERR Failed to get scan config; Default Scan not Scheduled"}},
        {"scan settings not stored",
         "IKVScanControl",
         "SetConfig",
         "EnableScheduledScans",
         [](C& c) { return c.EnableScheduledScans(); },
         false,
         {"ERR Failed to set scan config; Default Scan not Scheduled"}},
        {"service settings unreadable",
         "IKVService",
         "GetConfig",
         "EnableEmailAV",
         [](C& c) { return c.EnableEmailAV(); },
         false,
         {"VER Entering"},
         false},
        {"e-mail settings unreadable",
         "IKVEmailAV",
         "GetConfig",
         "EnableEmailAV",
         [](C& c) { return c.EnableEmailAV(); },
         false,
         {"VER Entering", "ERR Failed to get the EmailAV properties",
          "VER Saved the Service configuration."},
         true},
        {"e-mail settings not stored",
         "IKVEmailAV",
         "SetConfig",
         "EnableEmailAV",
         [](C& c) { return c.EnableEmailAV(); },
         true,
         {"VER Entering", "VER EmailAV enabled",
          "VER An error occurred saving the EmailAV configuration.",
          "VER Saved the Service configuration."},
         true},
        {"service settings not stored",
         "IKVService",
         "SetConfig",
         "EnableEmailAV",
         [](C& c) { return c.EnableEmailAV(); },
         true,
         {"VER Entering", "VER EmailAV enabled", "VER Saved the EmailAV configuration.",
          "VER An error occurred saving the Service configuration."},
         false},
        {"definitions settings unreadable",
         "IKVThreatDefinitions",
         "GetConfig",
         "CheckThreatDefUpdateinterval",
         [](C& c) { return c.CheckThreatDefUpdateinterval(); },
         true,
         {"ERR Unable to get the Threat Definitions properties. The default settings for the "
          "definitions updates may not be set correctly."}},
        {"definitions settings not stored",
         "IKVThreatDefinitions",
         "SetConfig",
         "CheckThreatDefUpdateinterval",
         [](C& c) { return c.CheckThreatDefUpdateinterval(); },
         false,
         {"ERR Could not set Threat Definitions update interval."}},
        {"scan settings unreadable",
         "IKVScanControl",
         "GetConfig",
         "ScanRunningProcesses",
         [](C& c) {
             // The coupler and sink live only inside the call; OR-ing in IsAdvised makes the case
             // pass only when the step fails and also leaves the coupler unadvised.
             CScanControlSinkCoupler coupler;
             ScanSink sink;
             return c.ScanRunningProcesses(coupler, &sink) || coupler.IsAdvised();
         },
         false,
         {"TRA Failed to get scan config; custom scan will not be run"}},
        {"scan settings not stored",
         "IKVScanControl",
         "SetConfig",
         "ScanRunningProcesses",
         [](C& c) {
             CScanControlSinkCoupler coupler;
             ScanSink sink;
             return c.ScanRunningProcesses(coupler, &sink) || coupler.IsAdvised();
         },
         false,
         {"TRA Failed to set scan config; custom scan will not be run"}},
        // A scan that does not start would never send the event that ends
        // the page's wait for it.
        {"scan not started",
         "IKVScanControl",
         "Scan",
         "ScanRunningProcesses",
         [](C& c) {
             // No IsAdvised check here: the step has already logged its start line before the scan
             // call fails, and only its false answer is checked.
             CScanControlSinkCoupler coupler;
             ScanSink sink;
             return c.ScanRunningProcesses(coupler, &sink);
         },
         false,
         {"TRA Scan config set; starting custom scan"}},
    };
}

// Runs every failure case in turn against one service, arming a fresh failure for each.
TEST_F(PostInstallTest, AFailingServiceGivesEachStepsFailureLineAndResult) {
    StartService();
    CServerConnectionInstance connection;
    for (const FailureCase& c : FailureCases()) {
        SCOPED_TRACE(std::string(c.step) + ", " + c.name);
        // Clears the failure armed by the previous case before the next one is armed.
        Command("Reset");
        // E-mail protection starts off in every case, so emailAVStored reads only what the step
        // stored.
        KvXmlServiceConfig::CServiceConfig service;
        service.m_bEmailAV = false;
        WriteDocument("ServiceConfig.xml", service);
        FailMethod(c.iface, c.method);
        // The log accumulates across cases and several cases share a step, so only lines after
        // this count belong to the current case.
        const size_t before = StepLines(c.step).size();
        EXPECT_EQ(c.run(*m_config), c.result);
        const std::vector<std::string> lines = StepLines(c.step);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
                  c.lines);
        // E-mail protection is switched on in the service's settings even
        // when its own settings could not be read.
        if (c.emailAVStored) {
            EXPECT_EQ(ReadDocument<KvXmlServiceConfig::CServiceConfig>("ServiceConfig.xml")
                          .m_bEmailAV.Get(),
                      *c.emailAVStored);
        }
    }
}

// No CServerConnectionInstance is held, so every step runs without a connection and must give its
// read-failure answer and line.
TEST_F(PostInstallTest, WithoutAConnectionEveryStepGivesItsFailureLine) {
    StartService();
    struct Case {
        const char* step;
        std::function<bool()> run;
        bool result;
        std::vector<std::string> lines;
    };
    // Declared outside the table because the lambda captures them by reference and they must
    // outlive each call.
    CScanControlSinkCoupler coupler;
    ScanSink sink;
    const std::vector<Case> cases{
        {"EnableSentryNet",
         [&] { return m_config->EnableSentryNet(false); },
         false,
         {"TRA Failed to get service config; sentrynet will not be disabled"}},
        {"EnableAutoDisposition",
         [&] { return m_config->EnableAutoDisposition(); },
         false,
         {"ERR Unable to get the scan config settings to set ShowUserScanResultsScheduled. The "
          "default settings for the Scan settings may not be set correctly."}},
        {"EnableScheduledScans",
         [&] { return m_config->EnableScheduledScans(); },
         false,
         {"ERR Failed to get scan config; Default Scan not Scheduled"}},
        {"EnableEmailAV", [&] { return m_config->EnableEmailAV(); }, false, {"VER Entering"}},
        {"CheckThreatDefUpdateinterval",
         [&] { return m_config->CheckThreatDefUpdateinterval(); },
         true,
         {"ERR Unable to get the Threat Definitions properties. The default settings for the "
          "definitions updates may not be set correctly."}},
        {"ScanRunningProcesses",
         [&] { return m_config->ScanRunningProcesses(coupler, &sink); },
         false,
         {"TRA Failed to get scan config; custom scan will not be run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // Counted per case, since the log keeps earlier cases' messages.
        const int before = Count("CServerConnection::SynchronizeConnectionState", kNoInstance);
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(StepLines(c.step), c.lines);
        // The step's own attempt, then the client operation's.
        EXPECT_GE(Count("CServerConnection::SynchronizeConnectionState", kNoInstance), before + 2);
    }
    // The scan step could not read the configuration, so it never advised the coupler.
    EXPECT_FALSE(coupler.IsAdvised());
    // No step reached a store, so the scan configuration document was never created.
    EXPECT_FALSE(StateExists("ScanConfig.xml"));
}

} // namespace
} // namespace ombra::test
