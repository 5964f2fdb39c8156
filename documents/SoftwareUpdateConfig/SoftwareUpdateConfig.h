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
    KvXml::TOptional<bool> m_bDefaultConfig;
    KvXml::TOptional<std::uint32_t> m_nUpdateInterval;
    KvXml::TOptional<bool> m_bEnabled;

    CPYLONConfig m_PYLONConfig;
    bool m_bPYLONConfigPresent{};
    KvXml::TOptional<std::string> m_strSSD;
};

} // namespace KvXmlSoftwareUpdateConfig
