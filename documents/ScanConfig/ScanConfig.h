/*
 * Declares the C++ shape of the ScanConfig document. CScanConfig at the root carries global
 * settings, then optional ScanSchedules and ScanSettings containers of typed elements, three lists
 * kept as CPassThrough content, and SSD text. Each typed class pairs its members with a static
 * Declaration() that binds XML names to them, and the classes that have constructors apply that
 * declaration's defaults there. Object children sit beside a bool presence flag that starts false.
 * Code that needs the entries of a kept list reads its text into the matching List class at the
 * end.
 */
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

    // std::string has no unset state, unlike the TOptional members, so this field cannot show
    // whether Path was given.
    std::string m_strPath;
};

// "Paths" inside "PathsToExclude".
class CPathsToExclude_Paths : public KvXml::CElement {
public:
    CPathsToExclude_Paths();
    // Declares the element name "Paths", just as CPaths does; the two types differ only in which
    // container lists them.
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPathsToExclude_Paths&) const = default;

    std::string m_strPath;
};

class CPathsToScan : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPathsToScan&) const = default;

    // No constructor, since the element has no attributes; the vector starts empty.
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

    // Key that CScanSettings::Find compares against; its default text is "0".
    KvXml::TOptional<std::uint32_t> m_nScanType;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES;
    KvXml::TOptional<bool> m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_COOKIES;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_PROCESSES;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_PROCESSES_DEEP;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_REGISTRY;
    KvXml::TOptional<bool> m_bKVCS_OPT_SUSPEND_ACTIVE_THREATS;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_ALL_USERS;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUM;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUM;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_COMMON_TACTICS;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY;
    KvXml::TOptional<bool> m_bKVCS_OPT_RECURSIVE_FILE_SCAN;
    KvXml::TOptional<bool> m_bKVCS_OPT_KEEP_SCAN_RECORD;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_FILES;
    KvXml::TOptional<bool> m_bKVCS_OPT_OMBRA_SUSPICIOUS;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_ARCHIVES;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_DERIVATIVES;
    KvXml::TOptional<bool> m_bKVCS_OPT_SCAN_ROOTKITS;
    // Signed because its default text is "-1", the only negative default in ScanSetting.
    KvXml::TOptional<std::int32_t> m_nMaxScanThreatLevel;
    KvXml::TOptional<std::int32_t> m_nThreadPriority;
    KvXml::TOptional<std::uint32_t> m_nTotalTimePreviousScanSeconds;
    // An attribute, distinct from m_bPathsToScanPresent below, which Declaration ties to the child
    // element.
    KvXml::TOptional<bool> m_bPathsToScanEnabled;
    KvXml::TOptional<bool> m_bScannedWithFileCache;
    KvXml::TOptional<std::uint32_t> m_nTotalTimePreviousScanSecondsWithFileCache;

    CPathsToScan m_PathsToScan;
    // Starts false through {}. m_PathsToScan exists as an empty object whether or not this flag is
    // set.
    bool m_bPathsToScanPresent{};
    CPathsToExclude m_PathsToExclude;
    bool m_bPathsToExcludePresent{};
};

class CScanSchedule : public KvXml::CElement {
public:
    CScanSchedule();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CScanSchedule&) const = default;

    KvXml::TOptional<std::int32_t> m_nScheduleID;
    // No default text, so it starts as an empty string.
    std::string m_strScanScheduleName;
    KvXml::TOptional<std::uint32_t> m_nScanType;
    // Kept as the text given; nothing here parses it into a time.
    std::string m_strStartTime;
    // The seven day flags all default to false, so a default-built schedule has no day enabled.
    KvXml::TOptional<bool> m_bEnableSun;
    KvXml::TOptional<bool> m_bEnableMon;
    KvXml::TOptional<bool> m_bEnableTue;
    KvXml::TOptional<bool> m_bEnableWed;
    KvXml::TOptional<bool> m_bEnableThu;
    KvXml::TOptional<bool> m_bEnableFri;
    KvXml::TOptional<bool> m_bEnableSat;
    KvXml::TOptional<bool> m_bEnabled;
    KvXml::TOptional<bool> m_bUseFileCache;

    // A full embedded setting with its own defaults, independent of the entries in
    // CScanConfig::m_ScanSettings.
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

    // Find returns the first match in this order, and its pointer becomes invalid when the vector
    // reallocates.
    std::vector<CScanSetting> m_ScanSetting;
};

// The three lists below are the product's own; the program writes them back
// exactly as it read them (attributes, their order and unknown content kept).
class CIgnoredThreats : public KvXml::CPassThrough {
public:
    // The defaulted == compares only the CPassThrough base, since the class adds no members; the
    // same holds for the two classes below.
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

    // All entry fields are strings without default text, so values such as DateTimeAdded are kept
    // as text.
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
    KvXml::TOptional<bool> m_bDefaultConfig;
    KvXml::TOptional<std::uint32_t> m_nDaysToKeepHistoryAndEventItems;
    KvXml::TOptional<std::uint32_t> m_nDaysToKeepQuarantinedItems;
    // 64-bit signed, unlike the 32-bit counts around them; both default to 0.
    KvXml::TOptional<std::int64_t> m_nMaxCheckFileLen;
    KvXml::TOptional<std::int64_t> m_nMinCheckFileLen;
    KvXml::TOptional<bool> m_bShowUserScanResultsScheduled;
    KvXml::TOptional<bool> m_bShowUserScanResultsManual;
    KvXml::TOptional<std::uint32_t> m_nScanStartTimeWindowMinutes;
    KvXml::TOptional<bool> m_bCheckForUpdatesBeforeScan;
    KvXml::TOptional<std::int32_t> m_nMissedScanActionEnum;
    KvXml::TOptional<std::uint32_t> m_nMissedScanDelayIntervalMinutes;
    std::string m_strNextScheduledScanDateTime;
    KvXml::TOptional<std::int32_t> m_nCookieDefaultAction;
    // No default text, so it starts as an empty string.
    std::string m_strLastScanDateTime;
    KvXml::TOptional<std::int32_t> m_nLastScanType;
    KvXml::TOptional<std::uint32_t> m_nScanDetailCBIntervalMS;
    KvXml::TOptional<bool> m_bWakeupOnScheduledScan;
    KvXml::TOptional<bool> m_bKVCS_OPT_FIND_LOW_RISK;
    KvXml::TOptional<bool> m_bScanUSBDrivesUponInsertion;
    KvXml::TOptional<bool> m_bInterruptActiveScanForUSBScan;
    KvXml::TOptional<bool> m_bAllowUsersToRightClickScan;
    KvXml::TOptional<bool> m_bUseAdvancedDetectionEngine;
    std::string m_strRemovalText;
    KvXml::TOptional<bool> m_bUseFileCacheManual;

    CScanSchedules m_ScanSchedules;
    // Each container member is followed by its presence flag, which starts false; Declaration
    // binds each pair.
    bool m_bScanSchedulesPresent{};
    CScanSettings m_ScanSettings;
    bool m_bScanSettingsPresent{};
    CIgnoredThreats m_IgnoredThreats;
    bool m_bIgnoredThreatsPresent{};
    CThreatCategoryActions m_ThreatCategoryActions;
    bool m_bThreatCategoryActionsPresent{};
    CKnownApps m_KnownApps;
    bool m_bKnownAppsPresent{};
    // A text child without a flag: whether SSD holds a value is read from the TOptional itself.
    KvXml::TOptional<std::string> m_strSSD;
};

// Typed forms of the kept lists, read from their kept text.
class CIgnoredThreatList : public KvXml::CElement {
public:
    // Declares the element name "IgnoredThreats", matching CScanConfig's pass-through child.
    // Unlike the classes above, it has no constructor or operator==.
    static const KvXml::ElementDecl& Declaration();
    // IsDirty stays a plain string here, as in the two list classes below.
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
