/*
 * Holds the parsed service settings as members: most attributes are TOptional, a few are plain
 * strings, and one CProxySettings is embedded with a bool paired with it in the declaration. Both
 * classes default operator==, which compares every member in declaration order, flags included.
 */
#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>

// The product service's general settings, exchanged as "ServiceConfig".
namespace KvXmlServiceConfig {

class CProxySettings : public KvXml::CElement {
public:
    CProxySettings();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CProxySettings&) const = default;

    KvXml::TOptional<bool> m_bEnabled;
    KvXml::TOptional<bool> m_bUseAuth;
    std::string m_strAuthType;
    std::string m_strAddress;
    std::string m_strPort;
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strDomain;
};

class CServiceConfig : public KvXml::CElement {
public:
    CServiceConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CServiceConfig&) const = default;

    // A plain string, unlike the TOptional members around it, although its table entry gives it
    // "4.0.0".
    std::string m_strSchemaVersion;
    KvXml::TOptional<bool> m_bDefaultConfig;
    KvXml::TOptional<std::uint32_t> m_nLogLevel;
    KvXml::TOptional<std::uint32_t> m_nFileCount;
    KvXml::TOptional<std::uint32_t> m_nRollOverSizeMB;
    KvXml::TOptional<bool> m_bOptInToSentryNet;
    KvXml::TOptional<bool> m_bOptInToSentryNetUploadFiles;
    KvXml::TOptional<bool> m_bEmailAV;
    std::string m_strLastLoggedInUser;
    KvXml::TOptional<bool> m_bAllowAutomaticInternetAccess;
    KvXml::TOptional<bool> m_bPowerSaveMode;
    std::string m_strSiteID;
    KvXml::TOptional<bool> m_bLogToWindowsEventLog;
    KvXml::TOptional<bool> m_bHasAntiSpyware;
    KvXml::TOptional<bool> m_bHasFirewall;

    CProxySettings m_ProxySettings;
    // Compared by operator== like any member, so two configs with equal proxy settings are unequal
    // if only one has this flag set.
    bool m_bProxySettingsPresent{};
    KvXml::TOptional<std::string> m_strSSD;
};

} // namespace KvXmlServiceConfig
