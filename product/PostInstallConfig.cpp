#include "product/PostInstallConfig.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "product/ClientUtils.h"
#include "product/ServerConnection.h"
#include "trust/IncompatiblePrograms.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace product {

namespace {

constexpr const char* kSys = "KVMetric";
// The edition of the product that has a firewall.
constexpr int kProductWithFirewall = 405;
// The definitions update interval of a fresh install, in the product's own
// encoding of 30 minutes.
constexpr uint32_t kDefinitionsUpdateInterval = 130;

} // namespace

CPostInstallConfig::CPostInstallConfig(CInstallOmbraApp& app) : m_app(app) {}

bool CPostInstallConfig::EnableSentryNet(bool enable) {
    constexpr const char* ctx = "CPageProgress::EnableSentryNet";
    CServerConnectionInstance::SynchronizeCurrent(true);
    const char* what = enable ? "enabled" : "disabled";
    KvXmlServiceConfig::CServiceConfig config;
    if (!ClientUtils::GetServiceProperties(config)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to get service config; sentrynet will not be %s", what);
        return false;
    }
    config.m_bOptInToSentryNet = enable;
    config.m_bOptInToSentryNetUploadFiles = enable;
    if (!ClientUtils::SetServiceProperties(config)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to set service config; sentrynet will not be %s", what);
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Sentrynet successfully %s", what);
    return true;
}

bool CPostInstallConfig::EnableActiveProtection() {
    constexpr const char* ctx = "CPageProgress::EnableActiveProtection";
    CServerConnectionInstance::SynchronizeCurrent(true);
    // The incompatible-programs library and its data file come with the
    // product, below the folder its service runs from.
    std::vector<std::string> programs;
    if (ClientUtils::CheckForIncompatibles(programs, ClientUtils::GetServiceInstallFolder())) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Incompatible programs were found; not enabling active protection");
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
               "No incompatible programs were found; enabling active protection");
    if (!ClientUtils::ApEnableAp()) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Failed to enable active protection");
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Active protection enabled");
    return true;
}

bool CPostInstallConfig::EnableAutoDisposition() {
    constexpr const char* ctx = "CPageProgress::EnableAutoDisposition";
    CServerConnectionInstance::SynchronizeCurrent(true);
    KvXmlScanConfig::CScanConfig config;
    if (!ClientUtils::GetScanProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Unable to get the scan config settings to set ShowUserScanResultsScheduled. "
                   "The default settings for the Scan settings may not be set correctly.");
        return false;
    }
    // Scheduled scans deal with what they find without asking the user.
    config.m_bShowUserScanResultsScheduled = false;
    config.m_bDefaultConfig = false;
    // A document that could not be stored keeps the product's defaults;
    // nothing more can be done about it here.
    ClientUtils::SetScanProperties(config);
    return true;
}

bool CPostInstallConfig::EnableScheduledScans() {
    constexpr const char* ctx = "CPageProgress::EnableScheduledScans";
    CServerConnectionInstance::SynchronizeCurrent(true);
    KvXmlScanConfig::CScanConfig config;
    if (!ClientUtils::GetScanProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Failed to get scan config; Default Scan not Scheduled");
        return false;
    }
    // One weekly quick scan, Sunday at 23:00, replaces whatever the product
    // came with.
    KvXmlScanConfig::CScanSchedule schedule;
    schedule.m_nScheduleID = 1;
    schedule.m_strScanScheduleName = "Default Quick Scan";
    schedule.m_nScanType = 0u;
    schedule.m_strStartTime = "23:00";
    schedule.m_bEnableSun = true;
    schedule.m_bEnableMon = false;
    schedule.m_bEnableTue = false;
    schedule.m_bEnableWed = false;
    schedule.m_bEnableThu = false;
    schedule.m_bEnableFri = false;
    schedule.m_bEnableSat = false;
    schedule.m_bEnabled = true;
    schedule.m_ScanSetting.m_nScanType = 0u;
    schedule.m_bScanSettingPresent = true;

    config.m_bScanSchedulesPresent = true;
    config.m_ScanSchedules.m_ScanSchedule.clear();
    config.m_ScanSchedules.m_ScanSchedule.push_back(std::move(schedule));
    if (!ClientUtils::SetScanProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Failed to set scan config; Default Scan not Scheduled");
        return false;
    }
    return true;
}

bool CPostInstallConfig::EnableEmailAV() {
    constexpr const char* ctx = "CPageProgress::EnableEmailAV";
    LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx, "Entering");
    CServerConnectionInstance::SynchronizeCurrent(true);
    KvXmlServiceConfig::CServiceConfig service;
    if (!ClientUtils::GetServiceProperties(service)) {
        return false;
    }
    service.m_bEmailAV = true;

    // Mail is checked for clients other than the two the product hooks into
    // itself; spam filtering stays off.
    KvXmlEmailAVConfig::CEmailConfig email;
    const bool haveEmail = ClientUtils::GetEmailAvProperties(email);
    if (haveEmail) {
        email.m_bEnabled = true;
        email.m_bOutlookClientEnabled = false;
        email.m_bOutlookExpressClientEnabled = false;
        email.m_bOtherClientEnabled = true;
        email.m_bSpamFilteringEnabled = false;
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx, "EmailAV enabled");
        if (ClientUtils::SetEmailAvProperties(email)) {
            LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx, "Saved the EmailAV configuration.");
        } else {
            LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx,
                       "An error occurred saving the EmailAV configuration.");
        }
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx, "Failed to get the EmailAV properties");
    }

    // The service's own switch is turned on even when the e-mail settings
    // could not be read.
    if (ClientUtils::SetServiceProperties(service)) {
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx, "Saved the Service configuration.");
    } else {
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx,
                   "An error occurred saving the Service configuration.");
    }
    return haveEmail;
}

bool CPostInstallConfig::EnableFirewallSimpleMode() {
    constexpr const char* ctx = "CPageProgress::EnableFirewallSimpleMode";
    CServerConnectionInstance::SynchronizeCurrent(true);
    // Only that edition of the product has a firewall; resetting it to its
    // defaults puts it in simple mode.
    if (m_app.m_nNewProductCode == kProductWithFirewall) {
        ClientUtils::ResetFirewallConfigDefaults();
        return true;
    }
    LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
               "Unable to get the firewall config settings to set the various simple mode "
               "settings. The default settings for the firewall may not be set correctly.");
    return false;
}

bool CPostInstallConfig::CheckThreatDefUpdateinterval() {
    constexpr const char* ctx = "CPageProgress::CheckThreatDefUpdateinterval";
    CServerConnectionInstance::SynchronizeCurrent(true);
    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig config;
    if (!ClientUtils::GetDefsProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Unable to get the Threat Definitions properties. The default settings for "
                   "the definitions updates may not be set correctly.");
        return true;
    }
    // An update keeps an interval the user chose; only the old default of 1
    // is replaced.
    if (m_app.m_bUpdate && config.m_nUpdateInterval.Get() != 1) {
        return true;
    }
    config.m_nUpdateInterval = kDefinitionsUpdateInterval;
    if (!ClientUtils::SetDefsProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx, "Could not set Threat Definitions update interval.");
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Threat Definitions update interval set to 30 minutes.");
    return true;
}

bool CPostInstallConfig::ScanRunningProcesses(CScanControlSinkCoupler& coupler,
                                              IKVScanControlEventsSinkImpl* sink) {
    constexpr const char* ctx = "CPageProgress::ScanRunningProcesses";
    CServerConnectionInstance::SynchronizeCurrent(true);
    if (!ClientUtils::GetScanProperties(m_ScanConfig)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to get scan config; custom scan will not be run");
        return false;
    }

    // The custom scan is the one StartScan runs; an existing one keeps every
    // option not named here.
    m_ScanConfig.m_bScanSettingsPresent = true;
    KvXmlScanConfig::CScanSetting* setting =
        m_ScanConfig.m_ScanSettings.Find(ClientUtils::kCustomScanType);
    if (setting == nullptr) {
        KvXmlScanConfig::CScanSetting custom;
        custom.m_nScanType = static_cast<uint32_t>(ClientUtils::kCustomScanType);
        m_ScanConfig.m_ScanSettings.m_ScanSetting.push_back(std::move(custom));
        setting = &m_ScanConfig.m_ScanSettings.m_ScanSetting.back();
    }
    setting->m_bKVCS_OPT_SCAN_PROCESSES = true;
    setting->m_bKVCS_OPT_SCAN_PROCESSES_DEEP = true;
    setting->m_bKVCS_OPT_SCAN_ALL_LOCAL_DRIVES = false;
    setting->m_bKVCS_OPT_SCAN_COOKIES = false;
    setting->m_bKVCS_OPT_SCAN_REGISTRY = false;
    setting->m_bKVCS_OPT_SCAN_FILES = false;
    setting->m_bKVCS_OPT_SCAN_ARCHIVES = false;
    setting->m_bKVCS_OPT_SCAN_ROOTKITS = false;
    setting->m_bPathsToScanEnabled = false;
    setting->m_bPathsToScanPresent = true;
    setting->m_PathsToScan.m_Paths.clear();

    // The user is not shown the results of this first scan; the setting is
    // put back once it has ended.
    m_bScanConfigChanged = m_ScanConfig.m_bShowUserScanResultsManual.Get();
    if (m_bScanConfigChanged) {
        m_ScanConfig.m_bShowUserScanResultsManual = false;
        if (m_onHideScanResults) {
            m_onHideScanResults();
        }
    }

    if (!ClientUtils::SetScanProperties(m_ScanConfig)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to set scan config; custom scan will not be run");
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Scan config set; starting custom scan");
    // Both log their own failures. The page follows the scan through its
    // events, so a scan it cannot follow or that did not start counts as
    // not started: nothing would ever tell the page that it ended.
    const bool advised = coupler.Advise(sink);
    const bool started = ClientUtils::StartScan();
    return advised && started;
}

bool CPostInstallConfig::ShowManualScanResults() {
    constexpr const char* ctx = "CPageProgress::ShowManualScanResults";
    CServerConnectionInstance::SynchronizeCurrent(true);
    KvXmlScanConfig::CScanConfig config;
    if (!ClientUtils::GetScanProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Failed to get scan config; manual scan results stay hidden.");
        return false;
    }
    config.m_bShowUserScanResultsManual = true;
    if (!ClientUtils::SetScanProperties(config)) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Failed to set scan config; manual scan results stay hidden.");
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Manual scan results are shown again.");
    return true;
}

void CPostInstallConfig::RestoreScanConfig() {
    if (!m_bScanConfigChanged) {
        return;
    }
    m_ScanConfig.m_bShowUserScanResultsManual = true;
    // Nothing more can be done when it cannot be stored; the user then does
    // not see manual scan results until they turn them on again.
    ClientUtils::SetScanProperties(m_ScanConfig);
}

} // namespace product
