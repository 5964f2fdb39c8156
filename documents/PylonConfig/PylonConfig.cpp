/*
 * Maps the "PYLONConfig" element onto CPYLONConfig for KvXml. Declaration builds its attribute
 * table once and returns it by reference after that. The table ties six attribute names to the
 * class's optional members, and the constructor passes it to KvXml::ApplyDefaults.
 */
#include "documents/PylonConfig/PylonConfig.h"

namespace KvXmlPylonConfig {

using KvXml::Attr;

CPYLONConfig::CPYLONConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CPYLONConfig::Declaration() {
    using C = CPYLONConfig;
    // No entry passes a default text, unlike the ScanConfig declarations, and all six are marked
    // WhenSet.
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strBaseURL>("BaseURL").WhenSet(),
        Attr<&C::m_nProductID>("ProductID").WhenSet(),
        Attr<&C::m_nStageID>("StageID").WhenSet(),
        Attr<&C::m_strPackageType>("PackageType").WhenSet(),
        Attr<&C::m_strLanguage>("Language").WhenSet(),
        Attr<&C::m_strVendor>("Vendor").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"PYLONConfig", attributes, {}};
    return declaration;
}

} // namespace KvXmlPylonConfig
