#pragma once

#include "documents/KvXml.h"
#include "documents/PylonConfig/PylonConfig.h"

#include <cstdint>
#include <string>

// The threat-definition update settings, exchanged as "DefinitionUpdateConfig".
namespace KvXmlThreatDefinitionsConfig {

// The update-service section, the same element as in the other settings.
using CPYLONConfig = KvXmlPylonConfig::CPYLONConfig;

class CDefinitionUpdateConfig : public KvXml::CElement {
public:
    CDefinitionUpdateConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CDefinitionUpdateConfig&) const = default;

    std::string m_strSchemaVersion;
    KvXml::TOptional<bool> m_bDefaultConfig;
    KvXml::TOptional<bool> m_bEnabled;
    KvXml::TOptional<std::uint32_t> m_nUpdateInterval;
    KvXml::TOptional<bool> m_bCheckDefsOnStartup;
    std::string m_strLastUpdateDateTime;

    CPYLONConfig m_PYLONConfig;
    bool m_bPYLONConfigPresent{};
    KvXml::TOptional<std::string> m_strSSD;
};

} // namespace KvXmlThreatDefinitionsConfig
