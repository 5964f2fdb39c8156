#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>
#include <vector>

// The e-mail protection settings, exchanged as "EmailConfig".
namespace KvXmlEmailAVConfig {

// One entry of "Monitors": a protocol and port the e-mail protection watches.
class CMonitor : public KvXml::CElement {
public:
    CMonitor();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CMonitor&) const = default;

    KvXml::TOptional<std::uint32_t> m_nProtocolEnum;
    KvXml::TOptional<std::uint32_t> m_nPort;
    KvXml::TOptional<bool> m_bEnabled;
};

// One entry of "AllowedAddresses"; both attributes are written only when set.
class CAllowedAddress : public KvXml::CElement {
public:
    CAllowedAddress();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CAllowedAddress&) const = default;

    KvXml::TOptional<std::string> m_strAddress;
    KvXml::TOptional<bool> m_bAllowed;
};

// The typed forms of the two lists. KvXml::UnmarshalFromBytes reads a list's
// kept text into them.
class CMonitorList : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CMonitorList&) const = default;

    std::vector<CMonitor> m_Monitor;
};
class CAllowedAddressList : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CAllowedAddressList&) const = default;

    std::vector<CAllowedAddress> m_AllowedAddress;
};

// The product's own lists, written back exactly as they were read; the reader
// refuses them, as any other element, when they break their typed form.
class CMonitors : public KvXml::CPassThrough {
public:
    using Content = CMonitorList;
    bool operator==(const CMonitors&) const = default;
};
class CAllowedAddresses : public KvXml::CPassThrough {
public:
    using Content = CAllowedAddressList;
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
