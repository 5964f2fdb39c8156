/*
 * Declares the definition-update settings element once, on first call: six attributes, a
 * PYLONConfig child paired with a flag and an SSD text child, with the same trailing false, true
 * as the other settings elements. The constructor hands each new object and this table to
 * ApplyDefaults.
 */
#include "documents/ThreatDefinitionsConfig/ThreatDefinitionsConfig.h"

namespace KvXmlThreatDefinitionsConfig {

using KvXml::Attr;

CDefinitionUpdateConfig::CDefinitionUpdateConfig() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CDefinitionUpdateConfig::Declaration() {
    using C = CDefinitionUpdateConfig;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strSchemaVersion>("SchemaVersion", "4.0.0"),
        Attr<&C::m_bDefaultConfig>("DefaultConfig", "true"),
        Attr<&C::m_bEnabled>("Enabled", "true"),
        Attr<&C::m_nUpdateInterval>("UpdateInterval", "4"),
        Attr<&C::m_bCheckDefsOnStartup>("CheckDefsOnStartup", "false"),
        Attr<&C::m_strLastUpdateDateTime>("LastUpdateDateTime"),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_PYLONConfig, &C::m_bPYLONConfigPresent>("PYLONConfig"),
        KvXml::Text<&C::m_strSSD>("SSD"),
    };
    static const KvXml::ElementDecl declaration{"DefinitionUpdateConfig", attributes, children,
                                                false, true};
    return declaration;
}

} // namespace KvXmlThreatDefinitionsConfig
