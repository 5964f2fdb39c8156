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
    bool m_bDefaultConfig{};
    bool m_bDefaultConfigSet{};
    bool m_bEnabled{};
    bool m_bEnabledSet{};
    std::uint32_t m_nUpdateInterval{};
    bool m_bUpdateIntervalSet{};
    bool m_bCheckDefsOnStartup{};
    bool m_bCheckDefsOnStartupSet{};
    std::string m_strLastUpdateDateTime;

    CPYLONConfig m_PYLONConfig;
    bool m_bPYLONConfigPresent{};
    std::string m_strSSD;
    bool m_bSSDPresent{};
};

} // namespace KvXmlThreatDefinitionsConfig
