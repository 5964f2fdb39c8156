#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"

namespace KvXmlSoftwareUpdateConfig {

using KvXml::Attr;

CPYLONConfig::CPYLONConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPYLONConfig::Declaration() {
    using C = CPYLONConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strBaseURL, &C::m_bBaseURLSet>("BaseURL").WhenSet(),
        Attr<&C::m_nProductID, &C::m_bProductIDSet>("ProductID").WhenSet(),
        Attr<&C::m_nStageID, &C::m_bStageIDSet>("StageID").WhenSet(),
        Attr<&C::m_strPackageType, &C::m_bPackageTypeSet>("PackageType").WhenSet(),
        Attr<&C::m_strLanguage, &C::m_bLanguageSet>("Language").WhenSet(),
        Attr<&C::m_strVendor, &C::m_bVendorSet>("Vendor").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"PYLONConfig", attributes, {}};
    return declaration;
}

CSoftwareUpdateConfig::CSoftwareUpdateConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CSoftwareUpdateConfig::Declaration() {
    using C = CSoftwareUpdateConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig, &C::m_bDefaultConfigSet>("DefaultConfig", "true"),
        Attr<&C::m_nUpdateInterval, &C::m_bUpdateIntervalSet>("UpdateInterval", "24"),
        Attr<&C::m_bEnabled, &C::m_bEnabledSet>("Enabled", "true"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_PYLONConfig, &C::m_bPYLONConfigPresent>("PYLONConfig"),
        KvXml::Text<&C::m_strSSD, &C::m_bSSDPresent>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"SoftwareUpdateConfig", attributes, children, false,
                                                true};
    return declaration;
}

} // namespace KvXmlSoftwareUpdateConfig
