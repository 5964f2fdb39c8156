#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>

// The e-mail protection settings, exchanged as "EmailConfig".
namespace KvXmlEmailAVConfig {

// The product's own lists, written back exactly as they were read.
class CMonitors : public KvXml::CPassThrough {
public:
    bool operator==(const CMonitors&) const = default;
};
class CAllowedAddresses : public KvXml::CPassThrough {
public:
    bool operator==(const CAllowedAddresses&) const = default;
};

class CEmailConfig : public KvXml::CElement {
public:
    CEmailConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CEmailConfig&) const = default;

    std::string m_strSchemaVersion;
    KvXml::TOptional<bool> m_bDefaultConfig;
    KvXml::TOptional<std::uint32_t> m_nMaxAttachmentSizeMB;
    KvXml::TOptional<std::uint32_t> m_nAction;
    std::string m_strAttachmentCleanedText;
    std::string m_strAttachmentQuarantinedText;
    std::string m_strAttachmentDeletedText;
    KvXml::TOptional<bool> m_bAppendedTextInboundEnabled;
    KvXml::TOptional<bool> m_bAppendedTextOutboundEnabled;
    std::string m_strAppendedTextInbound;
    std::string m_strAppendedTextOutbound;
    std::string m_strUndeliveredSubjectPrefix;
    std::string m_strUndeliveredBodyText;
    std::string m_strSMTPErrorString;
    KvXml::TOptional<bool> m_bEnabled;
    KvXml::TOptional<bool> m_bOutlookClientEnabled;
    KvXml::TOptional<bool> m_bOutlookExpressClientEnabled;
    KvXml::TOptional<bool> m_bOtherClientEnabled;
    std::string m_strCloseEmailWindowMsg;
    std::string m_strBadUrlReplacementText;
    KvXml::TOptional<bool> m_bBadUrlCheckingEnabled;
    KvXml::TOptional<std::uint32_t> m_nBadUrlActionEnum;
    KvXml::TOptional<bool> m_bWindowsLiveMailClientEnabled;
    KvXml::TOptional<bool> m_bSpamFilteringEnabled;

    CMonitors m_Monitors;
    bool m_bMonitorsPresent{};
    CAllowedAddresses m_AllowedAddresses;
    bool m_bAllowedAddressesPresent{};
    KvXml::TOptional<std::string> m_strSSD;
};

} // namespace KvXmlEmailAVConfig
