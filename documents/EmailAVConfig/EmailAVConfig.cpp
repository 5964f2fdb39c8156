/*
 * Gives each element of the e-mail protection settings a declaration that maps XML attribute and
 * child names onto its members, which the KvXml code uses to read and write these elements. Each
 * Declaration builds its arrays as function-local statics on the first call and returns the same
 * ElementDecl on every later call. Constructors of the elements that have attributes pass that
 * declaration to KvXml::ApplyDefaults, so every new object is set up from its table. CEmailConfig
 * nests the Monitors and AllowedAddresses elements and an SSD text child, and the two list classes
 * map their repeated entries into vectors.
 */
#include "documents/EmailAVConfig/EmailAVConfig.h"

namespace KvXmlEmailAVConfig {

using KvXml::Attr;

// Declaration's statics are built on the first construction, and C++ makes that first
// initialisation thread-safe.
CMonitor::CMonitor() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CMonitor::Declaration() {
    using C = CMonitor;
    // None of these three attributes is given a second argument, unlike most of those in
    // CEmailConfig.
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_nProtocolEnum>("ProtocolEnum"),
        Attr<&C::m_nPort>("Port"),
        Attr<&C::m_bEnabled>("Enabled"),
    };
    static const KvXml::ElementDecl declaration{"Monitor", attributes, {}};
    return declaration;
}

CAllowedAddress::CAllowedAddress() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CAllowedAddress::Declaration() {
    using C = CAllowedAddress;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strAddress>("Address").WhenSet(),
        Attr<&C::m_bAllowed>("Allowed").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"AllowedAddress", attributes, {}};
    return declaration;
}

// There is no constructor because there are no attributes to apply; each "Monitor" child element
// becomes one entry of m_Monitor, in document order.
const KvXml::ElementDecl& CMonitorList::Declaration() {
    static const KvXml::ChildDecl children[] = {
        KvXml::List<&CMonitorList::m_Monitor>("Monitor"),
    };
    static const KvXml::ElementDecl declaration{"Monitors", {}, children};
    return declaration;
}

// Same shape as CMonitorList, with "AllowedAddress" children collected into m_AllowedAddress.
const KvXml::ElementDecl& CAllowedAddressList::Declaration() {
    static const KvXml::ChildDecl children[] = {
        KvXml::List<&CAllowedAddressList::m_AllowedAddress>("AllowedAddress"),
    };
    static const KvXml::ElementDecl declaration{"AllowedAddresses", {}, children};
    return declaration;
}

CEmailConfig::CEmailConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CEmailConfig::Declaration() {
    using C = CEmailConfig;
    // The second argument, where given, is text kept in the declaration, such as "4.0.0" for
    // SchemaVersion or "true" for DefaultConfig; attributes without one, such as the message
    // texts, have no such value.
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig>("DefaultConfig", "true"),
        Attr<&C::m_nMaxAttachmentSizeMB>("MaxAttachmentSizeMB", "0"),
        Attr<&C::m_nAction>("Action", "0"),
        Attr<&C::m_strAttachmentCleanedText>("AttachmentCleanedText"),
        Attr<&C::m_strAttachmentQuarantinedText>("AttachmentQuarantinedText"),
        Attr<&C::m_strAttachmentDeletedText>("AttachmentDeletedText"),
        Attr<&C::m_bAppendedTextInboundEnabled>("AppendedTextInboundEnabled", "false"),
        Attr<&C::m_bAppendedTextOutboundEnabled>("AppendedTextOutboundEnabled", "false"),
        Attr<&C::m_strAppendedTextInbound>("AppendedTextInbound"),
        Attr<&C::m_strAppendedTextOutbound>("AppendedTextOutbound"),
        Attr<&C::m_strUndeliveredSubjectPrefix>("UndeliveredSubjectPrefix"),
        Attr<&C::m_strUndeliveredBodyText>("UndeliveredBodyText"),
        Attr<&C::m_strSMTPErrorString>("SMTPErrorString"),
        Attr<&C::m_bEnabled>("Enabled", "false"),
        Attr<&C::m_bOutlookClientEnabled>("OutlookClientEnabled", "false"),
        Attr<&C::m_bOutlookExpressClientEnabled>("OutlookExpressClientEnabled", "false"),
        Attr<&C::m_bOtherClientEnabled>("OtherClientEnabled", "false"),
        Attr<&C::m_strCloseEmailWindowMsg>("CloseEmailWindowMsg"),
        Attr<&C::m_strBadUrlReplacementText>("BadUrlReplacementText"),
        Attr<&C::m_bBadUrlCheckingEnabled>("BadUrlCheckingEnabled", "true"),
        Attr<&C::m_nBadUrlActionEnum>("BadUrlActionEnum", "0"),
        Attr<&C::m_bWindowsLiveMailClientEnabled>("WindowsLiveMailClientEnabled", "false"),
        Attr<&C::m_bSpamFilteringEnabled>("SpamFilteringEnabled", "false"),
    };
    // Each Child entry pairs a nested element with a bool member that it also names,
    // m_bMonitorsPresent or m_bAllowedAddressesPresent; Text maps the content of the SSD element
    // into the optional string m_strSSD.
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_Monitors, &C::m_bMonitorsPresent>("Monitors"),
        KvXml::Child<&C::m_AllowedAddresses, &C::m_bAllowedAddressesPresent>("AllowedAddresses"),
        KvXml::Text<&C::m_strSSD>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"EmailConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlEmailAVConfig
