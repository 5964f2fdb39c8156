#include "documents/PylonConfig/PylonConfig.h"

namespace KvXmlPylonConfig {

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

} // namespace KvXmlPylonConfig
