/*
 * Binds each ScanConfig element type to its XML names for KvXml. Every Declaration fills
 * function-local static arrays of attribute and child descriptors, built on the first call and
 * returned by reference afterwards, and wraps them in an ElementDecl. Constructors pass that
 * declaration to KvXml::ApplyDefaults, which is given the default texts written as Attr's second
 * argument. Object children are paired with a presence flag, lists with a vector, and SSD with a
 * text member. CScanSettings::Find is the one lookup, searching settings by scan type.
 */
#include "documents/ScanConfig/ScanConfig.h"

namespace KvXmlScanConfig {

using KvXml::Attr;
using KvXml::Child;
using KvXml::List;

CPaths::CPaths() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// One attribute and no children; the element name "Paths" is also used by CPathsToExclude_Paths,
// and the parent list's declaration decides which class a "Paths" element becomes.
const KvXml::ElementDecl& CPaths::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {Attr<&CPaths::m_strPath>("Path")};
    static const KvXml::ElementDecl declaration{"Paths", attributes, {}};
    return declaration;
}

CPathsToExclude_Paths::CPathsToExclude_Paths() {
    KvXml::ApplyDefaults(*this, Declaration());
}

// Same name and attribute as CPaths::Declaration, but PathsToExclude lists this type, so the two
// path lists stay distinct C++ types.
const KvXml::ElementDecl& CPathsToExclude_Paths::Declaration() {
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&CPathsToExclude_Paths::m_strPath>("Path")};
    static const KvXml::ElementDecl declaration{"Paths", attributes, {}};
    return declaration;
}

// No attributes, so CPathsToScan has no constructor; its single list collects "Paths" elements as
// CPaths values.
const KvXml::ElementDecl& CPathsToScan::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CPathsToScan::m_Paths>("Paths")};
    static const KvXml::ElementDecl declaration{"PathsToScan", {}, children};
    return declaration;
}

// Mirrors CPathsToScan but lists CPathsToExclude_Paths.
const KvXml::ElementDecl& CPathsToExclude::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CPathsToExclude::m_Paths>("Paths")};
    static const KvXml::ElementDecl declaration{"PathsToExclude", {}, children};
    return declaration;
}

// Every one of the 26 attributes has a default text: ScanType and the time totals 0,
// MaxScanThreatLevel -1, EXCLUDE_REMOVABLE_DRIVES true and every other flag false.
CScanSetting::CScanSetting() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanSetting::Declaration() {
    using C = CScanSetting;
    // Each default text matches its member's type: "-1" goes to the signed MaxScanThreatLevel,
    // while the unsigned ScanType and the two time totals take "0".
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_nScanType>("ScanType", "0"),
        Attr<&C::m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES>("KVCS_OPT_SCAN_ALL_LOCAL_DRIVES", "false"),
        Attr<&C::m_bKVCS_OPT_EXCLUDE_REMOVABLE_DRIVES>("KVCS_OPT_EXCLUDE_REMOVABLE_DRIVES", "true"),
        Attr<&C::m_bKVCS_OPT_SCAN_COOKIES>("KVCS_OPT_SCAN_COOKIES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_PROCESSES>("KVCS_OPT_SCAN_PROCESSES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_PROCESSES_DEEP>("KVCS_OPT_SCAN_PROCESSES_DEEP", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_REGISTRY>("KVCS_OPT_SCAN_REGISTRY", "false"),
        Attr<&C::m_bKVCS_OPT_SUSPEND_ACTIVE_THREATS>("KVCS_OPT_SUSPEND_ACTIVE_THREATS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ALL_USERS>("KVCS_OPT_SCAN_ALL_USERS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_FILENAME_AND_CHECKSUM>("KVCS_OPT_SCAN_FILENAME_AND_CHECKSUM",
                                                         "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_DONT_CALC_CHECKSUM>("KVCS_OPT_SCAN_DONT_CALC_CHECKSUM", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_COMMON_TACTICS>("KVCS_OPT_SCAN_COMMON_TACTICS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY>("KVCS_OPT_SCAN_KNOWN_FILE_TYPES_ONLY",
                                                         "false"),
        Attr<&C::m_bKVCS_OPT_RECURSIVE_FILE_SCAN>("KVCS_OPT_RECURSIVE_FILE_SCAN", "false"),
        Attr<&C::m_bKVCS_OPT_KEEP_SCAN_RECORD>("KVCS_OPT_KEEP_SCAN_RECORD", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_FILES>("KVCS_OPT_SCAN_FILES", "false"),
        Attr<&C::m_bKVCS_OPT_OMBRA_SUSPICIOUS>("KVCS_OPT_OMBRA_SUSPICIOUS", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ARCHIVES>("KVCS_OPT_SCAN_ARCHIVES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_DERIVATIVES>("KVCS_OPT_SCAN_DERIVATIVES", "false"),
        Attr<&C::m_bKVCS_OPT_SCAN_ROOTKITS>("KVCS_OPT_SCAN_ROOTKITS", "false"),
        Attr<&C::m_nMaxScanThreatLevel>("MaxScanThreatLevel", "-1"),
        Attr<&C::m_nThreadPriority>("ThreadPriority", "0"),
        Attr<&C::m_nTotalTimePreviousScanSeconds>("TotalTimePreviousScanSeconds", "0"),
        Attr<&C::m_bPathsToScanEnabled>("PathsToScanEnabled", "false"),
        Attr<&C::m_bScannedWithFileCache>("ScannedWithFileCache", "false"),
        Attr<&C::m_nTotalTimePreviousScanSecondsWithFileCache>(
            "TotalTimePreviousScanSecondsWithFileCache", "0"),
    };
    // Each object child names the member that holds it and the bool bound to it; both flags start
    // false from their {} initialisers in the header.
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_PathsToScan, &C::m_bPathsToScanPresent>("PathsToScan"),
        Child<&C::m_PathsToExclude, &C::m_bPathsToExcludePresent>("PathsToExclude"),
    };
    static const KvXml::ElementDecl declaration{"ScanSetting", attributes, children};
    return declaration;
}

// Member subobjects are built before this body runs, so m_ScanSetting already has CScanSetting's
// defaults when the schedule's own are applied here.
CScanSchedule::CScanSchedule() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanSchedule::Declaration() {
    using C = CScanSchedule;
    // Only ScanScheduleName and StartTime lack a default text; the nine day and switch flags
    // default to "false", and ScheduleID and ScanType default to "0".
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_nScheduleID>("ScheduleID", "0"),
        Attr<&C::m_strScanScheduleName>("ScanScheduleName"),
        Attr<&C::m_nScanType>("ScanType", "0"),
        Attr<&C::m_strStartTime>("StartTime"),
        Attr<&C::m_bEnableSun>("EnableSun", "false"),
        Attr<&C::m_bEnableMon>("EnableMon", "false"),
        Attr<&C::m_bEnableTue>("EnableTue", "false"),
        Attr<&C::m_bEnableWed>("EnableWed", "false"),
        Attr<&C::m_bEnableThu>("EnableThu", "false"),
        Attr<&C::m_bEnableFri>("EnableFri", "false"),
        Attr<&C::m_bEnableSat>("EnableSat", "false"),
        Attr<&C::m_bEnabled>("Enabled", "false"),
        Attr<&C::m_bUseFileCache>("UseFileCache", "false"),
    };
    // A schedule embeds one full ScanSetting rather than referring to an entry of ScanSettings;
    // m_bScanSettingPresent is bound to it here.
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_ScanSetting, &C::m_bScanSettingPresent>("ScanSetting"),
    };
    static const KvXml::ElementDecl declaration{"ScanSchedule", attributes, children};
    return declaration;
}

// A list with no attributes and no presence flag of its own; an empty m_ScanSchedule is the only
// sign that the container holds no schedules.
const KvXml::ElementDecl& CScanSchedules::Declaration() {
    static const KvXml::ChildDecl children[] = {
        List<&CScanSchedules::m_ScanSchedule>("ScanSchedule")};
    static const KvXml::ElementDecl declaration{"ScanSchedules", {}, children};
    return declaration;
}

// Same shape as ScanSchedules; Find below searches the resulting vector.
const KvXml::ElementDecl& CScanSettings::Declaration() {
    static const KvXml::ChildDecl children[] = {List<&CScanSettings::m_ScanSetting>("ScanSetting")};
    static const KvXml::ElementDecl declaration{"ScanSettings", {}, children};
    return declaration;
}

// Linear search in vector order that returns the first CScanSetting whose m_nScanType equals
// scanType. With stored types 2, 5, 5, Find(5) returns the element at index 1 and Find(7) returns
// nullptr. An empty list always gives nullptr.
CScanSetting* CScanSettings::Find(std::uint32_t scanType) {
    // Iterates by reference so the returned pointer addresses the stored element, not a copy. It
    // stays valid only until m_ScanSetting reallocates or that element is erased.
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

// Entry type of the IgnoredThreats list; in these files it is used only by CIgnoredThreatList,
// since CScanConfig keeps that list as pass-through content.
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

// ActionEnum and CategoryID are held as text, not parsed into numbers.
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

// All seven attributes, Dirty included, stay strings with no default text.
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

// Declares the name "IgnoredThreats", the same name CScanConfig gives its pass-through child, so
// that child's kept text can be read into this typed form.
const KvXml::ElementDecl& CIgnoredThreatList::Declaration() {
    using C = CIgnoredThreatList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {List<&C::m_IgnoredThreat>("IgnoredThreat")};
    static const KvXml::ElementDecl declaration{"IgnoredThreats", attributes, children};
    return declaration;
}

// Same pattern as CIgnoredThreatList, for ThreatCategoryActions.
const KvXml::ElementDecl& CThreatCategoryActionList::Declaration() {
    using C = CThreatCategoryActionList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {
        List<&C::m_ThreatCategoryAction>("ThreatCategoryAction")};
    static const KvXml::ElementDecl declaration{"ThreatCategoryActions", attributes, children};
    return declaration;
}

// Same pattern again, for KnownApps.
const KvXml::ElementDecl& CKnownAppList::Declaration() {
    using C = CKnownAppList;
    static const KvXml::AttributeDecl attributes[] = {Attr<&C::m_strIsDirty>("IsDirty")};
    static const KvXml::ChildDecl children[] = {List<&C::m_KnownApp>("KnownApp")};
    static const KvXml::ElementDecl declaration{"KnownApps", attributes, children};
    return declaration;
}

// Member containers such as m_ScanSchedules are built first. This call then handles the 25 root
// attributes, 24 of which carry a default text; LastScanDateTime has none.
CScanConfig::CScanConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CScanConfig::Declaration() {
    using C = CScanConfig;
    // Seven flags default to true: DefaultConfig, CheckForUpdatesBeforeScan,
    // WakeupOnScheduledScan, ScanUSBDrivesUponInsertion, AllowUsersToRightClickScan,
    // UseAdvancedDetectionEngine and UseFileCacheManual. The remaining booleans default to false
    // and the numeric fields to 0.
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig>("DefaultConfig", "true"),
        Attr<&C::m_nDaysToKeepHistoryAndEventItems>("DaysToKeepHistoryAndEventItems", "0"),
        Attr<&C::m_nDaysToKeepQuarantinedItems>("DaysToKeepQuarantinedItems", "0"),
        Attr<&C::m_nMaxCheckFileLen>("MaxCheckFileLen", "0"),
        Attr<&C::m_nMinCheckFileLen>("MinCheckFileLen", "0"),
        Attr<&C::m_bShowUserScanResultsScheduled>("ShowUserScanResultsScheduled", "false"),
        Attr<&C::m_bShowUserScanResultsManual>("ShowUserScanResultsManual", "false"),
        Attr<&C::m_nScanStartTimeWindowMinutes>("ScanStartTimeWindowMinutes", "0"),
        Attr<&C::m_bCheckForUpdatesBeforeScan>("CheckForUpdatesBeforeScan", "true"),
        Attr<&C::m_nMissedScanActionEnum>("MissedScanActionEnum", "0"),
        Attr<&C::m_nMissedScanDelayIntervalMinutes>("MissedScanDelayIntervalMinutes", "0"),
        Attr<&C::m_strNextScheduledScanDateTime>("NextScheduledScanDateTime", "false"),
        Attr<&C::m_nCookieDefaultAction>("CookieDefaultAction", "0"),
        Attr<&C::m_strLastScanDateTime>("LastScanDateTime"),
        Attr<&C::m_nLastScanType>("LastScanType", "0"),
        Attr<&C::m_nScanDetailCBIntervalMS>("ScanDetailCBIntervalMS", "0"),
        Attr<&C::m_bWakeupOnScheduledScan>("WakeupOnScheduledScan", "true"),
        Attr<&C::m_bKVCS_OPT_FIND_LOW_RISK>("KVCS_OPT_FIND_LOW_RISK", "false"),
        Attr<&C::m_bScanUSBDrivesUponInsertion>("ScanUSBDrivesUponInsertion", "true"),
        Attr<&C::m_bInterruptActiveScanForUSBScan>("InterruptActiveScanForUSBScan", "false"),
        Attr<&C::m_bAllowUsersToRightClickScan>("AllowUsersToRightClickScan", "true"),
        Attr<&C::m_bUseAdvancedDetectionEngine>("UseAdvancedDetectionEngine", "true"),
        Attr<&C::m_strRemovalText>("RemovalText", "Malicious content removed"),
        Attr<&C::m_bUseFileCacheManual>("UseFileCacheManual", "true"),
    };
    // SSD is declared with Text and has no presence flag; its TOptional member itself tells
    // whether it holds a value.
    static const KvXml::ChildDecl children[] = {
        Child<&C::m_ScanSchedules, &C::m_bScanSchedulesPresent>("ScanSchedules"),
        Child<&C::m_ScanSettings, &C::m_bScanSettingsPresent>("ScanSettings"),
        Child<&C::m_IgnoredThreats, &C::m_bIgnoredThreatsPresent>("IgnoredThreats"),
        Child<&C::m_ThreatCategoryActions, &C::m_bThreatCategoryActionsPresent>(
            "ThreatCategoryActions"),
        Child<&C::m_KnownApps, &C::m_bKnownAppsPresent>("KnownApps"),
        KvXml::Text<&C::m_strSSD>("SSD"),
    };
    // ScanConfig is the only declaration in these files that passes the two trailing arguments to
    // ElementDecl.
    static const KvXml::ElementDecl declaration{"ScanConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlScanConfig
