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

    KvXml::TOptional<std::string> m_strBaseURL;
    KvXml::TOptional<std::uint32_t> m_nProductID;
    KvXml::TOptional<std::uint32_t> m_nStageID;
    KvXml::TOptional<std::string> m_strPackageType;
    KvXml::TOptional<std::string> m_strLanguage;
    KvXml::TOptional<std::string> m_strVendor;
};
} // namespace KvXmlPylonConfig
