#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>
#include <vector>

// The product's scanner settings, exchanged as "ScanConfig".
namespace KvXmlScanConfig {

// "Paths" inside "PathsToScan".
class CPaths : public KvXml::CElement {
public:
    CPaths();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPaths&) const = default;

    std::string m_strPath;
};

// "Paths" inside "PathsToExclude".
class CPathsToExclude_Paths : public KvXml::CElement {
public:
    CPathsToExclude_Paths();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPathsToExclude_Paths&) const = default;

    std::string m_strPath;
};

class CPathsToScan : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPathsToScan&) const = default;

    std::vector<CPaths> m_Paths;
};

class CPathsToExclude : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPathsToExclude&) const = default;

    std::vector<CPathsToExclude_Paths> m_Paths;
};

class CScanSetting : public KvXml::CElement {
public:
    CScanSetting();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanSetting&) const = default;

    std::uint32_t m_nScanType{};
    bool m_bScanTypeSet{};
    bool m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES{};
    bool m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVESSet{};
    bool m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES{};
    bool m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVESSet{};
    bool m_bKVCS_OPT_SCAN_COOKIES{};
    bool m_bKVCS_OPT_SCAN_COOKIESSet{};
    bool m_bKVCS_OPT_SCAN_PROCESSES{};
    bool m_bKVCS_OPT_SCAN_PROCESSESSet{};
    bool m_bKVCS_OPT_SCAN_PROCESSES_DEEP{};
    bool m_bKVCS_OPT_SCAN_PROCESSES_DEEPSet{};
    bool m_bKVCS_OPT_SCAN_REGISTRY{};
    bool m_bKVCS_OPT_SCAN_REGISTRYSet{};
    bool m_bKVCS_OPT_SUSPEND_ACTIVE_THREATS{};
    bool m_bKVCS_OPT_SUSPEND_ACTIVE_THREATSSet{};
    bool m_bKVCS_OPT_SCAN_ALL_USERS{};
    bool m_bKVCS_OPT_SCAN_ALL_USERSSet{};
    bool m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUM{};
    bool m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUMSet{};
    bool m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUM{};
    bool m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUMSet{};
    bool m_bKVCS_OPT_SCAN_COMMON_TACTICS{};
    bool m_bKVCS_OPT_SCAN_COMMON_TACTICSSet{};
    bool m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY{};
    bool m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLYSet{};
    bool m_bKVCS_OPT_RECURSIVE_FILE_SCAN{};
    bool m_bKVCS_OPT_RECURSIVE_FILE_SCANSet{};
    bool m_bKVCS_OPT_KEEP_SCAN_RECORD{};
    bool m_bKVCS_OPT_KEEP_SCAN_RECORDSet{};
    bool m_bKVCS_OPT_SCAN_FILES{};
    bool m_bKVCS_OPT_SCAN_FILESSet{};
    bool m_bKVCS_OPT_OMBRA_SUSPICIOUS{};
    bool m_bKVCS_OPT_OMBRA_SUSPICIOUSSet{};
    bool m_bKVCS_OPT_SCAN_ARCHIVES{};
    bool m_bKVCS_OPT_SCAN_ARCHIVESSet{};
    bool m_bKVCS_OPT_SCAN_DERIVATIVES{};
    bool m_bKVCS_OPT_SCAN_DERIVATIVESSet{};
    bool m_bKVCS_OPT_SCAN_ROOTKITS{};
    bool m_bKVCS_OPT_SCAN_ROOTKITSSet{};
    std::int32_t m_nMaxScanThreatLevel{};
    bool m_bMaxScanThreatLevelSet{};
    std::int32_t m_nThreadPriority{};
    bool m_bThreadPrioritySet{};
    std::uint32_t m_nTotalTimePreviousScanSeconds{};
    bool m_bTotalTimePreviousScanSecondsSet{};
    bool m_bPathsToScanEnabled{};
    bool m_bPathsToScanEnabledSet{};
    bool m_bScannedWithFileCache{};
    bool m_bScannedWithFileCacheSet{};
    std::uint32_t m_nTotalTimePreviousScanSecondsWithFileCache{};
    bool m_bTotalTimePreviousScanSecondsWithFileCacheSet{};

    CPathsToScan m_PathsToScan;
    bool m_bPathsToScanPresent{};
    CPathsToExclude m_PathsToExclude;
    bool m_bPathsToExcludePresent{};
};

class CScanSchedule : public KvXml::CElement {
public:
    CScanSchedule();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanSchedule&) const = default;

    std::int32_t m_nScheduleID{};
    bool m_bScheduleIDSet{};
    std::string m_strScanScheduleName;
    std::uint32_t m_nScanType{};
    bool m_bScanTypeSet{};
    std::string m_strStartTime;
    bool m_bEnableSun{};
    bool m_bEnableSunSet{};
    bool m_bEnableMon{};
    bool m_bEnableMonSet{};
    bool m_bEnableTue{};
    bool m_bEnableTueSet{};
    bool m_bEnableWed{};
    bool m_bEnableWedSet{};
    bool m_bEnableThu{};
    bool m_bEnableThuSet{};
    bool m_bEnableFri{};
    bool m_bEnableFriSet{};
    bool m_bEnableSat{};
    bool m_bEnableSatSet{};
    bool m_bEnabled{};
    bool m_bEnabledSet{};
    bool m_bUseFileCache{};
    bool m_bUseFileCacheSet{};

    CScanSetting m_ScanSetting;
    bool m_bScanSettingPresent{};
};

class CScanSchedules : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanSchedules&) const = default;

    std::vector<CScanSchedule> m_ScanSchedule;
};

class CScanSettings : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanSettings&) const = default;

    // The first setting with the scan type, or nullptr.
    CScanSetting* Find(std::uint32_t scanType);

    std::vector<CScanSetting> m_ScanSetting;
};

// The three lists below are the product's own; the program writes them back
// exactly as it read them (attributes, their order and unknown content kept).
class CIgnoredThreats : public KvXml::CPassThrough {
public:
    bool operator==(const CIgnoredThreats&) const = default;
};
class CThreatCategoryActions : public KvXml::CPassThrough {
public:
    bool operator==(const CThreatCategoryActions&) const = default;
};
class CKnownApps : public KvXml::CPassThrough {
public:
    bool operator==(const CKnownApps&) const = default;
};

// The entries of those lists, for code that wants to look into them:
// KvXml::UnmarshalFromBytes reads a list's kept text into CIgnoredThreatList,
// CThreatCategoryActionList or CKnownAppList below.
class CIgnoredThreat : public KvXml::CElement {
public:
    CIgnoredThreat();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CIgnoredThreat&) const = default;

    std::string m_strSource;
    std::string m_strId;
    std::string m_strDateTimeAdded;
};

class CThreatCategoryAction : public KvXml::CElement {
public:
    CThreatCategoryAction();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CThreatCategoryAction&) const = default;

    std::string m_strCategoryName;
    std::string m_strActionEnum;
    std::string m_strCategoryID;
};

class CKnownApp : public KvXml::CElement {
public:
    CKnownApp();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CKnownApp&) const = default;

    std::string m_strKnownTypeEnum;
    std::string m_strSignature;
    std::string m_strFilePath;
    std::string m_strFilePathType;
    std::string m_strDirty;
    std::string m_strSource;
    std::string m_strDateTimeAdded;
};

class CScanConfig : public KvXml::CElement {
public:
    CScanConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanConfig&) const = default;

    std::string m_strSchemaVersion;
    bool m_bDefaultConfig{};
    bool m_bDefaultConfigSet{};
    std::uint32_t m_nDaysToKeepHistoryAndEventItems{};
    bool m_bDaysToKeepHistoryAndEventItemsSet{};
    std::uint32_t m_nDaysToKeepQuarantinedItems{};
    bool m_bDaysToKeepQuarantinedItemsSet{};
    std::int64_t m_nMaxCheckFileLen{};
    bool m_bMaxCheckFileLenSet{};
    std::int64_t m_nMinCheckFileLen{};
    bool m_bMinCheckFileLenSet{};
    bool m_bShowUserScanResultsScheduled{};
    bool m_bShowUserScanResultsScheduledSet{};
    bool m_bShowUserScanResultsManual{};
    bool m_bShowUserScanResultsManualSet{};
    std::uint32_t m_nScanStartTimeWindowMinutes{};
    bool m_bScanStartTimeWindowMinutesSet{};
    bool m_bCheckForUpdatesBeforeScan{};
    bool m_bCheckForUpdatesBeforeScanSet{};
    std::int32_t m_nMissedScanActionEnum{};
    bool m_bMissedScanActionEnumSet{};
    std::uint32_t m_nMissedScanDelayIntervalMinutes{};
    bool m_bMissedScanDelayIntervalMinutesSet{};
    std::string m_strNextScheduledScanDateTime;
    std::int32_t m_nCookieDefaultAction{};
    bool m_bCookieDefaultActionSet{};
    std::string m_strLastScanDateTime;
    std::int32_t m_nLastScanType{};
    bool m_bLastScanTypeSet{};
    std::uint32_t m_nScanDetailCBIntervalMS{};
    bool m_bScanDetailCBIntervalMSSet{};
    bool m_bWakeupOnScheduledScan{};
    bool m_bWakeupOnScheduledScanSet{};
    bool m_bKVCS_OPT_FIND_LOW_RISK{};
    bool m_bKVCS_OPT_FIND_LOW_RISKSet{};
    bool m_bScanUSBDrivesUponInsertion{};
    bool m_bScanUSBDrivesUponInsertionSet{};
    bool m_bInterruptActiveScanForUSBScan{};
    bool m_bInterruptActiveScanForUSBScanSet{};
    bool m_bAllowUsersToRightClickScan{};
    bool m_bAllowUsersToRightClickScanSet{};
    bool m_bUseAdvancedDetectionEngine{};
    bool m_bUseAdvancedDetectionEngineSet{};
    std::string m_strRemovalText;
    bool m_bUseFileCacheManual{};
    bool m_bUseFileCacheManualSet{};

    CScanSchedules m_ScanSchedules;
    bool m_bScanSchedulesPresent{};
    CScanSettings m_ScanSettings;
    bool m_bScanSettingsPresent{};
    CIgnoredThreats m_IgnoredThreats;
    bool m_bIgnoredThreatsPresent{};
    CThreatCategoryActions m_ThreatCategoryActions;
    bool m_bThreatCategoryActionsPresent{};
    CKnownApps m_KnownApps;
    bool m_bKnownAppsPresent{};
    std::string m_strSSD;
    bool m_bSSDPresent{};
};

// Typed forms of the kept lists, read from their kept text.
class CIgnoredThreatList : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    std::string m_strIsDirty;
    std::vector<CIgnoredThreat> m_IgnoredThreat;
};
class CThreatCategoryActionList : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    std::string m_strIsDirty;
    std::vector<CThreatCategoryAction> m_ThreatCategoryAction;
};
class CKnownAppList : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    std::string m_strIsDirty;
    std::vector<CKnownApp> m_KnownApp;
};

} // namespace KvXmlScanConfig
