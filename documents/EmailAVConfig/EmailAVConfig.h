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
    bool m_bDefaultConfig{};
    bool m_bDefaultConfigSet{};
    std::uint32_t m_nMaxAttachmentSizeMB{};
    bool m_bMaxAttachmentSizeMBSet{};
    std::uint32_t m_nAction{};
    bool m_bActionSet{};
    std::string m_strAttachmentCleanedText;
    std::string m_strAttachmentQuarantinedText;
    std::string m_strAttachmentDeletedText;
    bool m_bAppendedTextInboundEnabled{};
    bool m_bAppendedTextInboundEnabledSet{};
    bool m_bAppendedTextOutboundEnabled{};
    bool m_bAppendedTextOutboundEnabledSet{};
    std::string m_strAppendedTextInbound;
    std::string m_strAppendedTextOutbound;
    std::string m_strUndeliveredSubjectPrefix;
    std::string m_strUndeliveredBodyText;
    std::string m_strSMTPErrorString;
    bool m_bEnabled{};
    bool m_bEnabledSet{};
    bool m_bOutlookClientEnabled{};
    bool m_bOutlookClientEnabledSet{};
    bool m_bOutlookExpressClientEnabled{};
    bool m_bOutlookExpressClientEnabledSet{};
    bool m_bOtherClientEnabled{};
    bool m_bOtherClientEnabledSet{};
    std::string m_strCloseEmailWindowMsg;
    std::string m_strBadUrlReplacementText;
    bool m_bBadUrlCheckingEnabled{};
    bool m_bBadUrlCheckingEnabledSet{};
    std::uint32_t m_nBadUrlActionEnum{};
    bool m_bBadUrlActionEnumSet{};
    bool m_bWindowsLiveMailClientEnabled{};
    bool m_bWindowsLiveMailClientEnabledSet{};
    bool m_bSpamFilteringEnabled{};
    bool m_bSpamFilteringEnabledSet{};

    CMonitors m_Monitors;
    bool m_bMonitorsPresent{};
    CAllowedAddresses m_AllowedAddresses;
    bool m_bAllowedAddressesPresent{};
    std::string m_strSSD;
    bool m_bSSDPresent{};
};

} // namespace KvXmlEmailAVConfig
