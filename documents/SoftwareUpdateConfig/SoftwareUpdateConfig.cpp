/*
 * Declares the software-update settings element once, on first call: four attributes with text
 * values, a PYLONConfig child paired with a flag, and an SSD text child, in the same shape and
 * trailing false, true as DefinitionUpdateConfig. The constructor passes each new object and this
 * table to ApplyDefaults.
 */
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"

namespace KvXmlSoftwareUpdateConfig {

using KvXml::Attr;

CSoftwareUpdateConfig::CSoftwareUpdateConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CSoftwareUpdateConfig::Declaration() {
    using C = CSoftwareUpdateConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig>("DefaultConfig", "true"),
        Attr<&C::m_nUpdateInterval>("UpdateInterval", "24"),
        Attr<&C::m_bEnabled>("Enabled", "true"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_PYLONConfig, &C::m_bPYLONConfigPresent>("PYLONConfig"),
        KvXml::Text<&C::m_strSSD>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"SoftwareUpdateConfig", attributes, children, false,
                                                true};
    return declaration;
}

} // namespace KvXmlSoftwareUpdateConfig
