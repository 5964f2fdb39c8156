#include "documents/ScanConfig/ScanConfig.h"

namespace KvXmlScanConfig {

using KvXml::Attr;
using KvXml::Child;
using KvXml::List;

CPaths::CPaths() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPaths::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {Attr<&CPaths::m_strPath>("Path")};
    static const KvXml::ElementDecl declaration{"Paths", attributes, {}};
    return declaration;
}

CPathsToExclude_Paths::CPathsToExclude_Paths() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPathsToExclude_Paths::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&CPathsToExclude_Paths::m_strPath>("Path")};
    static const KvXml::ElementDecl declaration{"Paths", attributes, {}};
    return declaration;
}

const KvXml::ElementDecl& CPathsToScan::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CPathsToScan::m_Paths>("Paths")};
    static const KvXml::ElementDecl declaration{"PathsToScan", {}, children};
    return declaration;
}

const KvXml::ElementDecl& CPathsToExclude::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CPathsToExclude::m_Paths>("Paths")};
    static const KvXml::ElementDecl declaration{"PathsToExclude", {}, children};
    return declaration;
}

CScanSetting::CScanSetting() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanSetting::Declaration() {
    using C = CScanSetting;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_nScanType, &C::m_bScanTypeSet>("ScanType", "0"),
        Attr<&C::m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES, &C::m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVESSet>(
            "KVCS_OPT_SCAN_ALL_LOCAL_DRIVES", "false"),
        Attr<&C::m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES, &C::m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVESSet>(
            "KVCS_OPT_EXCLUDE_REMOVABLE_DRIVES", "true"),
        Attr<&C::m_bKVCS_OPT_SCAN_COOKIES, &C::m_bKVCS_OPT_SCAN_COOKIESSet>("KVCS_OPT_SCAN_COOKIES",
                                                                            "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_PROCESSES, &C::m_bKVCS_OPT_SCAN_PROCESSESSet>(
            "KVCS_OPT_SCAN_PROCESSES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_PROCESSES_DEEP, &C::m_bKVCS_OPT_SCAN_PROCESSES_DEEPSet>(
            "KVCS_OPT_SCAN_PROCESSES_DEEP", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_REGISTRY, &C::m_bKVCS_OPT_SCAN_REGISTRYSet>(
            "KVCS_OPT_SCAN_REGISTRY", "false"),
        Attr<&C::m_bKVCS_OPT_SUSPEND_ACTIVE_THREATS, &C::m_bKVCS_OPT_SUSPEND_ACTIVE_THREATSSet>(
            "KVCS_OPT_SUSPEND_ACTIVE_THREATS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ALL_USERS, &C::m_bKVCS_OPT_SCAN_ALL_USERSSet>(
            "KVCS_OPT_SCAN_ALL_USERS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUM,
             &C::m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUMSet>("KVCS_OPT_SCAN_FILENAME_AND_CHECKSUM",
                                                            "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUM, &C::m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUMSet>(
            "KVCS_OPT_SCAN_DONT_CALC_CHECKSUM", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_COMMON_TACTICS, &C::m_bKVCS_OPT_SCAN_COMMON_TACTICSSet>(
            "KVCS_OPT_SCAN_COMMON_TACTICS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY,
             &C::m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLYSet>("KVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY",
                                                            "false"),
        Attr<&C::m_bKVCS_OPT_RECURSIVE_FILE_SCAN, &C::m_bKVCS_OPT_RECURSIVE_FILE_SCANSet>(
            "KVCS_OPT_RECURSIVE_FILE_SCAN", "false"),
        Attr<&C::m_bKVCS_OPT_KEEP_SCAN_RECORD, &C::m_bKVCS_OPT_KEEP_SCAN_RECORDSet>(
            "KVCS_OPT_KEEP_SCAN_RECORD", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_FILES, &C::m_bKVCS_OPT_SCAN_FILESSet>("KVCS_OPT_SCAN_FILES",
                                                                        "false"),
        Attr<&C::m_bKVCS_OPT_OMBRA_SUSPICIOUS, &C::m_bKVCS_OPT_OMBRA_SUSPICIOUSSet>(
            "KVCS_OPT_OMBRA_SUSPICIOUS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ARCHIVES, &C::m_bKVCS_OPT_SCAN_ARCHIVESSet>(
            "KVCS_OPT_SCAN_ARCHIVES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_DERIVATIVES, &C::m_bKVCS_OPT_SCAN_DERIVATIVESSet>(
            "KVCS_OPT_SCAN_DERIVATIVES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ROOTKITS, &C::m_bKVCS_OPT_SCAN_ROOTKITSSet>(
            "KVCS_OPT_SCAN_ROOTKITS", "false"),
        Attr<&C::m_nMaxScanThreatLevel, &C::m_bMaxScanThreatLevelSet>("MaxScanThreatLevel", "-1"),
        Attr<&C::m_nThreadPriority, &C::m_bThreadPrioritySet>("ThreadPriority", "0"),
        Attr<&C::m_nTotalTimePreviousScanSeconds, &C::m_bTotalTimePreviousScanSecondsSet>(
            "TotalTimePreviousScanSeconds", "0"),
        Attr<&C::m_bPathsToScanEnabled, &C::m_bPathsToScanEnabledSet>("PathsToScanEnabled",
                                                                      "false"),
        Attr<&C::m_bScannedWithFileCache, &C::m_bScannedWithFileCacheSet>("ScannedWithFileCache",
                                                                          "false"),
        Attr<&C::m_nTotalTimePreviousScanSecondsWithFileCache,
             &C::m_bTotalTimePreviousScanSecondsWithFileCacheSet>(
            "TotalTimePreviousScanSecondsWithFileCache", "0"),
    };
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_PathsToScan, &C::m_bPathsToScanPresent>("PathsToScan"),
        Child<&C::m_PathsToExclude, &C::m_bPathsToExcludePresent>("PathsToExclude"),
    };
    static const KvXml::ElementDecl declaration{"ScanSetting", attributes, children};
    return declaration;
}

CScanSchedule::CScanSchedule() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanSchedule::Declaration() {
    using C = CScanSchedule;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_nScheduleID, &C::m_bScheduleIDSet>("ScheduleID", "0"),
        Attr<&C::m_strScanScheduleName>("ScanScheduleName"),
        Attr<&C::m_nScanType, &C::m_bScanTypeSet>("ScanType", "0"),
        Attr<&C::m_strStartTime>("StartTime"),
        Attr<&C::m_bEnableSun, &C::m_bEnableSunSet>("EnableSun", "false"),
        Attr<&C::m_bEnableMon, &C::m_bEnableMonSet>("EnableMon", "false"),
        Attr<&C::m_bEnableTue, &C::m_bEnableTueSet>("EnableTue", "false"),
        Attr<&C::m_bEnableWed, &C::m_bEnableWedSet>("EnableWed", "false"),
        Attr<&C::m_bEnableThu, &C::m_bEnableThuSet>("EnableThu", "false"),
        Attr<&C::m_bEnableFri, &C::m_bEnableFriSet>("EnableFri", "false"),
        Attr<&C::m_bEnableSat, &C::m_bEnableSatSet>("EnableSat", "false"),
        Attr<&C::m_bEnabled, &C::m_bEnabledSet>("Enabled", "false"),
        Attr<&C::m_bUseFileCache, &C::m_bUseFileCacheSet>("UseFileCache", "false"),
    };
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_ScanSetting, &C::m_bScanSettingPresent>("ScanSetting"),
    };
    static const KvXml::ElementDecl declaration{"ScanSchedule", attributes, children};
    return declaration;
}

const KvXml::ElementDecl& CScanSchedules::Declaration() {
    static const KvXml::ChildDecl children[] = {
        List<&CScanSchedules::m_ScanSchedule>("ScanSchedule")};
    static const KvXml::ElementDecl declaration{"ScanSchedules", {}, children};
    return declaration;
}

const KvXml::ElementDecl& CScanSettings::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CScanSettings::m_ScanSetting>("ScanSetting")};
    static const KvXml::ElementDecl declaration{"ScanSettings", {}, children};
    return declaration;
}

CScanSetting* CScanSettings::Find(std::uint32_t scanType) {
    for (CScanSetting& setting : m_ScanSetting) {
        if (setting.m_nScanType == scanType) {
            return &setting;
        }
    }
    return nullptr;
}

CIgnoredThreat::CIgnoredThreat() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CIgnoredThreat::Declaration() {
    using C = CIgnoredThreat;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSource>("Source"),
        Attr<&C::m_strId>("Id"),
        Attr<&C::m_strDateTimeAdded>("DateTimeAdded"),
    };
    static const KvXml::ElementDecl declaration{"IgnoredThreat", attributes, {}};
    return declaration;
}

CThreatCategoryAction::CThreatCategoryAction() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CThreatCategoryAction::Declaration() {
    using C = CThreatCategoryAction;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strCategoryName>("CategoryName"),
        Attr<&C::m_strActionEnum>("ActionEnum"),
        Attr<&C::m_strCategoryID>("CategoryID"),
    };
    static const KvXml::ElementDecl declaration{"ThreatCategoryAction", attributes, {}};
    return declaration;
}

CKnownApp::CKnownApp() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CKnownApp::Declaration() {
    using C = CKnownApp;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strKnownTypeEnum>("KnownTypeEnum"),
        Attr<&C::m_strSignature>("Signature"),
        Attr<&C::m_strFilePath>("FilePath"),
        Attr<&C::m_strFilePathType>("FilePathType"),
        Attr<&C::m_strDirty>("Dirty"),
        Attr<&C::m_strSource>("Source"),
        Attr<&C::m_strDateTimeAdded>("DateTimeAdded"),
    };
    static const KvXml::ElementDecl declaration{"KnownApp", attributes, {}};
    return declaration;
}

const KvXml::ElementDecl& CIgnoredThreatList::Declaration() {
    using C = CIgnoredThreatList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {List<&C::m_IgnoredThreat>("IgnoredThreat")};
    static const KvXml::ElementDecl declaration{"IgnoredThreats", attributes, children};
    return declaration;
}

const KvXml::ElementDecl& CThreatCategoryActionList::Declaration() {
    using C = CThreatCategoryActionList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {
        List<&C::m_ThreatCategoryAction>("ThreatCategoryAction")};
    static const KvXml::ElementDecl declaration{"ThreatCategoryActions", attributes, children};
    return declaration;
}

const KvXml::ElementDecl& CKnownAppList::Declaration() {
    using C = CKnownAppList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {List<&C::m_KnownApp>("KnownApp")};
    static const KvXml::ElementDecl declaration{"KnownApps", attributes, children};
    return declaration;
}

CScanConfig::CScanConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanConfig::Declaration() {
    using C = CScanConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig, &C::m_bDefaultConfigSet>("DefaultConfig", "true"),
        Attr<&C::m_nDaysToKeepHistoryAndEventItems, &C::m_bDaysToKeepHistoryAndEventItemsSet>(
            "DaysToKeepHistoryAndEventItems", "0"),
        Attr<&C::m_nDaysToKeepQuarantinedItems, &C::m_bDaysToKeepQuarantinedItemsSet>(
            "DaysToKeepQuarantinedItems", "0"),
        Attr<&C::m_nMaxCheckFileLen, &C::m_bMaxCheckFileLenSet>("MaxCheckFileLen", "0"),
        Attr<&C::m_nMinCheckFileLen, &C::m_bMinCheckFileLenSet>("MinCheckFileLen", "0"),
        Attr<&C::m_bShowUserScanResultsScheduled, &C::m_bShowUserScanResultsScheduledSet>(
            "ShowUserScanResultsScheduled", "false"),
        Attr<&C::m_bShowUserScanResultsManual, &C::m_bShowUserScanResultsManualSet>(
            "ShowUserScanResultsManual", "false"),
        Attr<&C::m_nScanStartTimeWindowMinutes, &C::m_bScanStartTimeWindowMinutesSet>(
            "ScanStartTimeWindowMinutes", "0"),
        Attr<&C::m_bCheckForUpdatesBeforeScan, &C::m_bCheckForUpdatesBeforeScanSet>(
            "CheckForUpdatesBeforeScan", "true"),
        Attr<&C::m_nMissedScanActionEnum, &C::m_bMissedScanActionEnumSet>("MissedScanActionEnum",
                                                                          "0"),
        Attr<&C::m_nMissedScanDelayIntervalMinutes, &C::m_bMissedScanDelayIntervalMinutesSet>(
            "MissedScanDelayIntervalMinutes", "0"),
        Attr<&C::m_strNextScheduledScanDateTime>("NextScheduledScanDateTime", "false"),
        Attr<&C::m_nCookieDefaultAction, &C::m_bCookieDefaultActionSet>("CookieDefaultAction", "0"),
        Attr<&C::m_strLastScanDateTime>("LastScanDateTime"),
        Attr<&C::m_nLastScanType, &C::m_bLastScanTypeSet>("LastScanType", "0"),
        Attr<&C::m_nScanDetailCBIntervalMS, &C::m_bScanDetailCBIntervalMSSet>(
            "ScanDetailCBIntervalMS", "0"),
        Attr<&C::m_bWakeupOnScheduledScan, &C::m_bWakeupOnScheduledScanSet>("WakeupOnScheduledScan",
                                                                            "true"),
        Attr<&C::m_bKVCS_OPT_FIND_LOW_RISK, &C::m_bKVCS_OPT_FIND_LOW_RISKSet>(
            "KVCS_OPT_FIND_LOW_RISK", "false"),
        Attr<&C::m_bScanUSBDrivesUponInsertion, &C::m_bScanUSBDrivesUponInsertionSet>(
            "ScanUSBDrivesUponInsertion", "true"),
        Attr<&C::m_bInterruptActiveScanForUSBScan, &C::m_bInterruptActiveScanForUSBScanSet>(
            "InterruptActiveScanForUSBScan", "false"),
        Attr<&C::m_bAllowUsersToRightClickScan, &C::m_bAllowUsersToRightClickScanSet>(
            "AllowUsersToRightClickScan", "true"),
        Attr<&C::m_bUseAdvancedDetectionEngine, &C::m_bUseAdvancedDetectionEngineSet>(
            "UseAdvancedDetectionEngine", "true"),
        Attr<&C::m_strRemovalText>("RemovalText", "Malicious content removed"),
        Attr<&C::m_bUseFileCacheManual, &C::m_bUseFileCacheManualSet>("UseFileCacheManual", "true"),
    };
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_ScanSchedules, &C::m_bScanSchedulesPresent>("ScanSchedules"),
        Child<&C::m_ScanSettings, &C::m_bScanSettingsPresent>("ScanSettings"),
        Child<&C::m_IgnoredThreats, &C::m_bIgnoredThreatsPresent>("IgnoredThreats"),
        Child<&C::m_ThreatCategoryActions, &C::m_bThreatCategoryActionsPresent>(
            "ThreatCategoryActions"),
        Child<&C::m_KnownApps, &C::m_bKnownAppsPresent>("KnownApps"),
        KvXml::Text<&C::m_strSSD, &C::m_bSSDPresent>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"ScanConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlScanConfig
