#pragma once

#include "documents/KvXml.h"
#include "documents/PylonConfig/PylonConfig.h"

#include <cstdint>
#include <string>

// The product's software-update settings, exchanged as "SoftwareUpdateConfig".
namespace KvXmlSoftwareUpdateConfig {

// The update-service section, the same element as in the other settings.
using CPYLONConfig = KvXmlPylonConfig::CPYLONConfig;

class CSoftwareUpdateConfig : public KvXml::CElement {
public:
    CSoftwareUpdateConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CSoftwareUpdateConfig&) const = default;

    std::string m_strSchemaVersion;
    bool m_bDefaultConfig{};
    bool m_bDefaultConfigSet{};
    std::uint32_t m_nUpdateInterval{};
    bool m_bUpdateIntervalSet{};
    bool m_bEnabled{};
    bool m_bEnabledSet{};

    CPYLONConfig m_PYLONConfig;
    bool m_bPYLONConfigPresent{};
    std::string m_strSSD;
    bool m_bSSDPresent{};
};

} // namespace KvXmlSoftwareUpdateConfig
