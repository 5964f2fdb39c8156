#include "documents/ServiceConfig/ServiceConfig.h"

namespace KvXmlServiceConfig {

using KvXml::Attr;

CProxySettings::CProxySettings() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CProxySettings::Declaration() {
    using C = CProxySettings;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_bEnabled, &C::m_bEnabledSet>("Enabled", "false"),
        Attr<&C::m_bUseAuth, &C::m_bUseAuthSet>("UseAuth", "false"),
        Attr<&C::m_strAuthType>("AuthType"),
        Attr<&C::m_strAddress>("Address"),
        Attr<&C::m_strPort>("Port"),
        Attr<&C::m_strUserName>("UserName"),
        Attr<&C::m_strPassword>("Password"),
        Attr<&C::m_strDomain>("Domain"),
    };
    static const KvXml::ElementDecl declaration{"ProxySettings", attributes, {}};
    return declaration;
}

CServiceConfig::CServiceConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CServiceConfig::Declaration() {
    using C = CServiceConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig, &C::m_bDefaultConfigSet>("DefaultConfig", "true"),
        Attr<&C::m_nLogLevel, &C::m_bLogLevelSet>("LogLevel", "1"),
        Attr<&C::m_nFileCount, &C::m_bFileCountSet>("FileCount", "3"),
        Attr<&C::m_nRollOverSizeMB, &C::m_bRollOverSizeMBSet>("RollOverSizeMB", "10"),
        Attr<&C::m_bOptInToSentryNet, &C::m_bOptInToSentryNetSet>("OptInToSentryNet", "false"),
        Attr<&C::m_bOptInToSentryNetUploadFiles, &C::m_bOptInToSentryNetUploadFilesSet>(
            "OptInToSentryNetUploadFiles", "false"),
        Attr<&C::m_bEmailAV, &C::m_bEmailAVSet>("EmailAV", "true"),
        Attr<&C::m_strLastLoggedInUser>("LastLoggedInUser"),
        Attr<&C::m_bAllowAutomaticInternetAccess, &C::m_bAllowAutomaticInternetAccessSet>(
            "AllowAutomaticInternetAccess", "false"),
        Attr<&C::m_bPowerSaveMode, &C::m_bPowerSaveModeSet>("PowerSaveMode", "false"),
        Attr<&C::m_strSiteID>("SiteID"),
        Attr<&C::m_bLogToWindowsEventLog, &C::m_bLogToWindowsEventLogSet>("LogToWindowsEventLog",
                                                                          "false"),
        Attr<&C::m_bHasAntiSpyware, &C::m_bHasAntiSpywareSet>("HasAntiSpyware", "true"),
        Attr<&C::m_bHasFirewall, &C::m_bHasFirewallSet>("HasFirewall", "false"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_ProxySettings, &C::m_bProxySettingsPresent>("ProxySettings"),
        KvXml::Text<&C::m_strSSD, &C::m_bSSDPresent>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"ServiceConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlServiceConfig
