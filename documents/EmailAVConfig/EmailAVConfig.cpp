#include "documents/EmailAVConfig/EmailAVConfig.h"

namespace KvXmlEmailAVConfig {

using KvXml::Attr;

CEmailConfig::CEmailConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CEmailConfig::Declaration() {
    using C = CEmailConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig, &C::m_bDefaultConfigSet>("DefaultConfig", "true"),
        Attr<&C::m_nMaxAttachmentSizeMB, &C::m_bMaxAttachmentSizeMBSet>("MaxAttachmentSizeMB", "0"),
        Attr<&C::m_nAction, &C::m_bActionSet>("Action", "0"),
        Attr<&C::m_strAttachmentCleanedText>("AttachmentCleanedText"),
        Attr<&C::m_strAttachmentQuarantinedText>("AttachmentQuarantinedText"),
        Attr<&C::m_strAttachmentDeletedText>("AttachmentDeletedText"),
        Attr<&C::m_bAppendedTextInboundEnabled, &C::m_bAppendedTextInboundEnabledSet>(
            "AppendedTextInboundEnabled", "false"),
        Attr<&C::m_bAppendedTextOutboundEnabled, &C::m_bAppendedTextOutboundEnabledSet>(
            "AppendedTextOutboundEnabled", "false"),
        Attr<&C::m_strAppendedTextInbound>("AppendedTextInbound"),
        Attr<&C::m_strAppendedTextOutbound>("AppendedTextOutbound"),
        Attr<&C::m_strUndeliveredSubjectPrefix>("UndeliveredSubjectPrefix"),
        Attr<&C::m_strUndeliveredBodyText>("UndeliveredBodyText"),
        Attr<&C::m_strSMTPErrorString>("SMTPErrorString"),
        Attr<&C::m_bEnabled, &C::m_bEnabledSet>("Enabled", "false"),
        Attr<&C::m_bOutlookClientEnabled, &C::m_bOutlookClientEnabledSet>("OutlookClientEnabled",
                                                                          "false"),
        Attr<&C::m_bOutlookExpressClientEnabled, &C::m_bOutlookExpressClientEnabledSet>(
            "OutlookExpressClientEnabled", "false"),
        Attr<&C::m_bOtherClientEnabled, &C::m_bOtherClientEnabledSet>("OtherClientEnabled",
                                                                      "false"),
        Attr<&C::m_strCloseEmailWindowMsg>("CloseEmailWindowMsg"),
        Attr<&C::m_strBadUrlReplacementText>("BadUrlReplacementText"),
        Attr<&C::m_bBadUrlCheckingEnabled, &C::m_bBadUrlCheckingEnabledSet>("BadUrlCheckingEnabled",
                                                                            "true"),
        Attr<&C::m_nBadUrlActionEnum, &C::m_bBadUrlActionEnumSet>("BadUrlActionEnum", "0"),
        Attr<&C::m_bWindowsLiveMailClientEnabled, &C::m_bWindowsLiveMailClientEnabledSet>(
            "WindowsLiveMailClientEnabled", "false"),
        Attr<&C::m_bSpamFilteringEnabled, &C::m_bSpamFilteringEnabledSet>("SpamFilteringEnabled",
                                                                          "false"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_Monitors, &C::m_bMonitorsPresent>("Monitors"),
        KvXml::Child<&C::m_AllowedAddresses, &C::m_bAllowedAddressesPresent>("AllowedAddresses"),
        KvXml::Text<&C::m_strSSD, &C::m_bSSDPresent>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"EmailConfig", attributes, children, false, true};
    return declaration;
}

} // namespace KvXmlEmailAVConfig
