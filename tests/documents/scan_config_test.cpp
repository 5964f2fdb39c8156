/*
 * Exercises the scan configuration document, using a fixture and small inline documents. The tests
 * check exact numeric bounds, the order in which the writer puts attributes and children, lists
 * kept as raw XML and written back as read, edits that survive a write and reread, the defaults of
 * an empty document, and the values the reader refuses. Most tests start from ReadFixture and go
 * through WriteAndReread, so they check the writer and reader together rather than either one
 * alone.
 */
#include "documents/ScanConfig/ScanConfig.h"

#include "tests/documents/DocumentTest.h"

using namespace doctest;
using namespace KvXmlScanConfig;

namespace {

TEST(ScanConfig, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CScanConfig>("scan_config.xml");
    // The fixture gives the two file lengths the extreme signed 64-bit values; both must read
    // without loss.
    EXPECT_EQ(read.m_nMaxCheckFileLen, INT64_MAX);
    EXPECT_EQ(read.m_nMinCheckFileLen, INT64_MIN);
    EXPECT_EQ(read.m_nMissedScanActionEnum, -2);
    EXPECT_EQ(read.m_strRemovalText, "Removed <by> the scanner");
    // The fixture has two schedules, only the first with a ScanSetting child, and three settings.
    // The first setting has two paths to scan and at least one to exclude.
    ASSERT_EQ(read.m_ScanSchedules.m_ScanSchedule.size(), 2u);
    EXPECT_TRUE(read.m_ScanSchedules.m_ScanSchedule[0].m_bScanSettingPresent);
    EXPECT_EQ(read.m_ScanSchedules.m_ScanSchedule[1].m_nScheduleID, -1);
    ASSERT_EQ(read.m_ScanSettings.m_ScanSetting.size(), 3u);
    const CScanSetting& custom = read.m_ScanSettings.m_ScanSetting[0];
    ASSERT_EQ(custom.m_PathsToScan.m_Paths.size(), 2u);
    EXPECT_EQ(custom.m_PathsToScan.m_Paths[1].m_strPath, "/opt/data");
    EXPECT_EQ(custom.m_PathsToExclude.m_Paths.at(0).m_strPath, "/home/user/.cache");

    // The schedules and settings of the fixture leave attributes out.
    ExpectSameValuesAfterRoundTrip(read);
    CScanConfig reread;
    const std::string text = WriteAndReread(read, reread);

    // Every root attribute is written, in this fixed order, whether or not the fixture gave it.
    const std::vector<std::string> rootOrder{"SchemaVersion",
                                             "DefaultConfig",
                                             "DaysToKeepHistoryAndEventItems",
                                             "DaysToKeepQuarantinedItems",
                                             "MaxCheckFileLen",
                                             "MinCheckFileLen",
                                             "ShowUserScanResultsScheduled",
                                             "ShowUserScanResultsManual",
                                             "ScanStartTimeWindowMinutes",
                                             "CheckForUpdatesBeforeScan",
                                             "MissedScanActionEnum",
                                             "MissedScanDelayIntervalMinutes",
                                             "NextScheduledScanDateTime",
                                             "CookieDefaultAction",
                                             "LastScanDateTime",
                                             "LastScanType",
                                             "ScanDetailCBIntervalMS",
                                             "WakeupOnScheduledScan",
                                             "KVCS_OPT_FIND_LOW_RISK",
                                             "ScanUSBDrivesUponInsertion",
                                             "InterruptActiveScanForUSBScan",
                                             "AllowUsersToRightClickScan",
                                             "UseAdvancedDetectionEngine",
                                             "RemovalText",
                                             "UseFileCacheManual"};
    EXPECT_EQ(AttributeOrder(text, "ScanConfig"), rootOrder);
    // Attribute order of a ScanSchedule as the writer emits it.
    const std::vector<std::string> scheduleOrder{
        "ScheduleID", "ScanScheduleName", "ScanType",    "StartTime", "EnableSun",
        "EnableMon",  "EnableTue",        "EnableWed",   "EnableThu", "EnableFri",
        "EnableSat",  "Enabled",          "UseFileCache"};
    EXPECT_EQ(AttributeOrder(text, "ScanSchedule"), scheduleOrder);
    // Attribute order of a ScanSetting, with the option flags between ScanType and the counters.
    const std::vector<std::string> settingOrder{"ScanType",
                                                "KVCS_OPT_SCAN_ALL_LOCAL_DRIVES",
                                                "KVCS_OPT_EXCLUDE_REMOVABLE_DRIVES",
                                                "KVCS_OPT_SCAN_COOKIES",
                                                "KVCS_OPT_SCAN_PROCESSES",
                                                "KVCS_OPT_SCAN_PROCESSES_DEEP",
                                                "KVCS_OPT_SCAN_REGISTRY",
                                                "KVCS_OPT_SUSPEND_ACTIVE_THREATS",
                                                "KVCS_OPT_SCAN_ALL_USERS",
                                                "KVCS_OPT_SCAN_FILENAME_AND_CHECKSUM",
                                                "KVCS_OPT_SCAN_DONT_CALC_CHECKSUM",
                                                "KVCS_OPT_SCAN_COMMON_TACTICS",
                                                "KVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY",
                                                "KVCS_OPT_RECURSIVE_FILE_SCAN",
                                                "KVCS_OPT_KEEP_SCAN_RECORD",
                                                "KVCS_OPT_SCAN_FILES",
                                                "KVCS_OPT_OMBRA_SUSPICIOUS",
                                                "KVCS_OPT_SCAN_ARCHIVES",
                                                "KVCS_OPT_SCAN_DERIVATIVES",
                                                "KVCS_OPT_SCAN_ROOTKITS",
                                                "MaxScanThreatLevel",
                                                "ThreadPriority",
                                                "TotalTimePreviousScanSeconds",
                                                "PathsToScanEnabled",
                                                "ScannedWithFileCache",
                                                "TotalTimePreviousScanSecondsWithFileCache"};
    EXPECT_EQ(AttributeOrder(text, "ScanSetting"), settingOrder);
    // Children in their order, the seal last.
    const char* order[] = {"<ScanSchedules>",        "<ScanSettings>", "<IgnoredThreats",
                           "<ThreatCategoryActions", "<KnownApps",     "<SSD>"};
    // Compares each child's first position with the next one's, so the chain proves the whole
    // order. A missing child would give npos, and that comparison would fail too.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i];
    }
}

TEST(ScanConfig, PassedThroughListsAreWrittenBackAsRead) {
    const auto read = ReadFixture<CScanConfig>("scan_config.xml");
    CScanConfig reread;
    const std::string text = WriteAndReread(read, reread);
    // Unknown attributes and the order of the attributes of each entry stay.
    EXPECT_NE(text.find("Source=\"2\" DateTimeAdded=\"2024-01-02T03:04:05\" "
                        "FutureAttribute=\"kept as read\"/>"),
              std::string::npos)
        << text;
    // The kept list also keeps each entry's own attribute order, with DateTimeAdded before
    // KnownTypeEnum as in the fixture.
    EXPECT_NE(text.find("<KnownApp DateTimeAdded=\"2024-01-03T00:00:00\" KnownTypeEnum=\"2\""),
              std::string::npos)
        << text;
    // The raw XML of all three kept lists survives a write and reread byte for byte.
    EXPECT_EQ(reread.m_KnownApps.m_strXml, read.m_KnownApps.m_strXml);
    EXPECT_EQ(reread.m_IgnoredThreats.m_strXml, read.m_IgnoredThreats.m_strXml);
    EXPECT_EQ(reread.m_ThreatCategoryActions.m_strXml, read.m_ThreatCategoryActions.m_strXml);

    // Their entries can still be looked at.
    CKnownAppList apps;
    // The kept text is a complete document in its own right, so it can be parsed into the typed
    // list classes to inspect entries. The escaped ampersand comes back as a plain & in the path.
    const std::string& kept = read.m_KnownApps.m_strXml;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(apps, kept.data(), kept.size()));
    ASSERT_EQ(apps.m_KnownApp.size(), 2u);
    EXPECT_EQ(apps.m_KnownApp[1].m_strFilePath, "/usr/bin/other & more");
    CThreatCategoryActionList actions;
    const std::string& keptActions = read.m_ThreatCategoryActions.m_strXml;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(actions, keptActions.data(), keptActions.size()));
    EXPECT_EQ(actions.m_strIsDirty, "true");
    ASSERT_EQ(actions.m_ThreatCategoryAction.size(), 2u);
    EXPECT_EQ(actions.m_ThreatCategoryAction[1].m_strCategoryName, "Trojan");
}

TEST(ScanConfig, KeptListCarriesTheNamespacesItUses) {
    CScanConfig config;
    // The prefix a is declared on the root but used only inside KnownApps.
    ASSERT_EQ(Read(config, "<ScanConfig xmlns:a=\"urn:a\"><KnownApps><a:KnownApp a:x=\"1\"/>"
                           "</KnownApps></ScanConfig>"),
              KvXml::KVXML_OK);
    CScanConfig reread;
    const std::string text = WriteAndReread(config, reread);
    // When the list is written back, the declaration it needs is placed on its own KnownApps
    // element. Otherwise the copied entries would use an undeclared prefix.
    EXPECT_NE(text.find("<KnownApps xmlns:a=\"urn:a\">"), std::string::npos) << text;
    EXPECT_EQ(reread.m_KnownApps.m_strXml, config.m_KnownApps.m_strXml);
    // An undefined prefix could not be written back well-formed.
    EXPECT_EQ(Read(config, "<ScanConfig><KnownApps><b:KnownApp/></KnownApps></ScanConfig>"),
              KvXml::KVXML_LOAD_BUFFER_FAILED);
}

TEST(ScanConfig, ChangesAreWrittenAndTheFirstMatchingSettingIsFound) {
    auto config = ReadFixture<CScanConfig>("scan_config.xml");
    // Find returns a pointer into the vector itself, here to the first setting, so the edits below
    // change the configuration in place.
    CScanSetting* custom = config.m_ScanSettings.Find(2);
    ASSERT_EQ(custom, &config.m_ScanSettings.m_ScanSetting[0]);
    custom->m_bKVCS_OPT_SCAN_ROOTKITS = false;
    custom->m_PathsToScan.m_Paths.clear();
    config.m_ScanSchedules.m_ScanSchedule.clear();
    // emplace_back adds a setting with every default and then sets only its ScanType.
    config.m_ScanSettings.m_ScanSetting.emplace_back().m_nScanType = 7;

    CScanConfig reread;
    const std::string text = WriteAndReread(config, reread);
    // An emptied list stays as an empty element.
    EXPECT_NE(text.find("<ScanSchedules/>"), std::string::npos) << text;
    // Both the cleared schedules and the cleared path list are written as empty elements. This
    // keeps them present rather than dropping them.
    EXPECT_NE(text.find("<PathsToScan/>"), std::string::npos) << text;
    EXPECT_TRUE(reread.m_bScanSchedulesPresent);
    EXPECT_TRUE(reread.m_ScanSchedules.m_ScanSchedule.empty());
    ASSERT_EQ(reread.m_ScanSettings.m_ScanSetting.size(), 4u);
    EXPECT_FALSE(reread.m_ScanSettings.m_ScanSetting[0].m_bKVCS_OPT_SCAN_ROOTKITS);
    // The second setting was not touched and keeps the fixture's MaxScanThreatLevel of 1.
    EXPECT_EQ(reread.m_ScanSettings.m_ScanSetting[1].m_nMaxScanThreatLevel, 1);
    // The appended setting comes last, with its defaults.
    EXPECT_EQ(reread.m_ScanSettings.m_ScanSetting[3].m_nScanType, 7u);
    // An appended setting takes its defaults: MaxScanThreatLevel -1 and removable drives excluded.
    EXPECT_EQ(reread.m_ScanSettings.m_ScanSetting[3].m_nMaxScanThreatLevel, -1);
    EXPECT_TRUE(reread.m_ScanSettings.m_ScanSetting[3].m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES);
}

TEST(ScanConfig, ScheduleWithoutSettingIsWrittenWithoutOne) {
    const auto read = ReadFixture<CScanConfig>("scan_config.xml");
    CScanConfig reread;
    const std::string text = WriteAndReread(read, reread);
    // The fixture's start time is written back unchanged.
    EXPECT_NE(text.find("StartTime=\"13:30\""), std::string::npos);
    const auto schedule = text.find("ScanScheduleName=\"Without settings\"");
    ASSERT_NE(schedule, std::string::npos);
    // Cuts the text from the schedule that has no setting up to the end of the schedules. Since
    // that schedule comes last, any ScanSetting found here would belong to it.
    const std::string rest = text.substr(schedule, text.find("</ScanSchedules>") - schedule);
    EXPECT_EQ(rest.find("<ScanSetting"), std::string::npos) << rest;
    EXPECT_FALSE(reread.m_ScanSchedules.m_ScanSchedule[1].m_bScanSettingPresent);
}

TEST(ScanConfig, DefaultsOfAnEmptyDocument) {
    CScanConfig config;
    ASSERT_EQ(Read(config, "<ScanConfig/>"), KvXml::KVXML_OK);
    // The empty root still yields non-empty defaults, including the text "false" for the next scan
    // time.
    EXPECT_EQ(config.m_strNextScheduledScanDateTime, "false");
    EXPECT_EQ(config.m_strRemovalText, "Malicious content removed");
    EXPECT_TRUE(config.m_bCheckForUpdatesBeforeScan);
    EXPECT_TRUE(config.m_bUseFileCacheManual);
    EXPECT_FALSE(config.m_bScanSchedulesPresent || config.m_bKnownAppsPresent);
    // A default value does not set the marker; only a value given by the document or assigned
    // later does.
    EXPECT_FALSE(config.m_bCheckForUpdatesBeforeScan.IsSet());
}

TEST(ScanConfig, NumbersOutOfTheirRangeAreRefused) {
    const struct {
        const char* text;
        long code;
    } cases[] = {
        {"<ScanConfig MaxCheckFileLen=\"9223372036854775808\"/>", KvXml::KVXML_ERR_VALUE},
        {"<ScanConfig MissedScanActionEnum=\"2147483648\"/>", KvXml::KVXML_ERR_VALUE},
        {"<ScanConfig MissedScanActionEnum=\"-2147483648\"/>", KvXml::KVXML_OK},
        {"<ScanConfig><ScanSettings><ScanSetting ScanType=\"-2\"/></ScanSettings></ScanConfig>",
         KvXml::KVXML_ERR_VALUE},
        {"<ScanConfig><ScanSettings><ScanSchedule/></ScanSettings></ScanConfig>",
         KvXml::KVXML_ERR_UNEXPECTED},
        {"<ScanConfig><ScanSettings/><ScanSchedules/></ScanConfig>", KvXml::KVXML_ERR_UNEXPECTED},
    };
    // Limits of the reader. A number one past INT64_MAX or INT32_MAX gives ERR_VALUE, while
    // INT32_MIN itself is accepted. A negative ScanType is refused. A ScanSchedule inside
    // ScanSettings gives ERR_UNEXPECTED, and so do the two lists in reverse order, so the order of
    // children is enforced.
    for (const auto& c : cases) {
        CScanConfig config;
        std::string error;
        EXPECT_EQ(Read(config, c.text, &error), c.code) << c.text << ": " << error;
    }
}

} // namespace
