#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>

// The threat-definition update settings, exchanged as "DefinitionUpdateConfig".
namespace KvXmlThreatDefinitionsConfig {

// The parameters by which the product contacts the update service. Every
// attribute is optional and written only when set.
class CPYLONConfig : public KvXml::CElement {
public:
    CPYLONConfig();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CPYLONConfig&) const = default;

    std::string m_strBaseURL;
    bool m_bBaseURLSet{};
    std::uint32_t m_nProductID{};
    bool m_bProductIDSet{};
    std::uint32_t m_nStageID{};
    bool m_bStageIDSet{};
    std::string m_strPackageType;
    bool m_bPackageTypeSet{};
    std::string m_strLanguage;
    bool m_bLanguageSet{};
    std::string m_strVendor;
    bool m_bVendorSet{};
};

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
