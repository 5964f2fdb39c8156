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

    bool m_bEnabled{};
    bool m_bEnabledSet{};
    bool m_bUseAuth{};
    bool m_bUseAuthSet{};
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

    std::string m_strSchemaVersion;
    bool m_bDefaultConfig{};
    bool m_bDefaultConfigSet{};
    std::uint32_t m_nLogLevel{};
    bool m_bLogLevelSet{};
    std::uint32_t m_nFileCount{};
    bool m_bFileCountSet{};
    std::uint32_t m_nRollOverSizeMB{};
    bool m_bRollOverSizeMBSet{};
    bool m_bOptInToSentryNet{};
    bool m_bOptInToSentryNetSet{};
    bool m_bOptInToSentryNetUploadFiles{};
    bool m_bOptInToSentryNetUploadFilesSet{};
    bool m_bEmailAV{};
    bool m_bEmailAVSet{};
    std::string m_strLastLoggedInUser;
    bool m_bAllowAutomaticInternetAccess{};
    bool m_bAllowAutomaticInternetAccessSet{};
    bool m_bPowerSaveMode{};
    bool m_bPowerSaveModeSet{};
    std::string m_strSiteID;
    bool m_bLogToWindowsEventLog{};
    bool m_bLogToWindowsEventLogSet{};
    bool m_bHasAntiSpyware{};
    bool m_bHasAntiSpywareSet{};
    bool m_bHasFirewall{};
    bool m_bHasFirewallSet{};

    CProxySettings m_ProxySettings;
    bool m_bProxySettingsPresent{};
    std::string m_strSSD;
    bool m_bSSDPresent{};
};

} // namespace KvXmlServiceConfig
