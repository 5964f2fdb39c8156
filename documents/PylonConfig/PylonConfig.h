#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>

// The update-service section shared by the software-update and the
// definition-update settings: both documents carry the same element.
namespace KvXmlPylonConfig {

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
} // namespace KvXmlPylonConfig
