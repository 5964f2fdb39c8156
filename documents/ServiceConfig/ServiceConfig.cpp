/*
 * Declares the service-settings element and its ProxySettings child as static tables that tie each
 * attribute or child name to a member. Each Declaration builds its tables once, on first call, as
 * function-local statics, so a constructor running in another file never finds a table
 * uninitialized. Each constructor passes the new object and its table to ApplyDefaults. Some Attr
 * entries carry a second value, written as text even for the bool and uint32 members.
 */
#include "documents/ServiceConfig/ServiceConfig.h"

namespace KvXmlServiceConfig {

using KvXml::Attr;

CProxySettings::CProxySettings() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CProxySettings::Declaration() {
    using C = CProxySettings;
    // Enabled and UseAuth are the only proxy attributes given a second value, "false"; the six
    // text attributes, Password included, list none.
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_bEnabled>("Enabled", "false"),
        Attr<&C::m_bUseAuth>("UseAuth", "false"),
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
        Attr<&C::m_bDefaultConfig>("DefaultConfig", "true"),
        Attr<&C::m_nLogLevel>("LogLevel", "1"),
        Attr<&C::m_nFileCount>("FileCount", "3"),
        Attr<&C::m_nRollOverSizeMB>("RollOverSizeMB", "10"),
        Attr<&C::m_bOptInToSentryNet>("OptInToSentryNet", "false"),
        Attr<&C::m_bOptInToSentryNetUploadFiles>("OptInToSentryNetUploadFiles", "false"),
        Attr<&C::m_bEmailAV>("EmailAV", "true"),
        Attr<&C::m_strLastLoggedInUser>("LastLoggedInUser"),
        Attr<&C::m_bAllowAutomaticInternetAccess>("AllowAutomaticInternetAccess", "false"),
        Attr<&C::m_bPowerSaveMode>("PowerSaveMode", "false"),
        Attr<&C::m_strSiteID>("SiteID"),
        Attr<&C::m_bLogToWindowsEventLog>("LogToWindowsEventLog", "false"),
        Attr<&C::m_bHasAntiSpyware>("HasAntiSpyware", "true"),
        Attr<&C::m_bHasFirewall>("HasFirewall", "false"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_ProxySettings, &C::m_bProxySettingsPresent>("ProxySettings"),
        KvXml::Text<&C::m_strSSD>("SSD"),
    };
    // The trailing false, true match the arguments of the SoftwareUpdateConfig and
    // DefinitionUpdateConfig declarations; ProxySettings passes neither.
    static const KvXml::ElementDecl declaration{"ServiceConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlServiceConfig
