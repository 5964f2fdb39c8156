#pragma once

#include "documents/KvXml.h"
#include "documents/Telemetry/Telemetry.h"

#include <cstdint>
#include <string>

// The document posted to the sample-sharing network: the transfer kind and,
// for kind 3, one telemetry document.
namespace KvXmlSentryNetTransfer {

class CSentryNetTransfer : public KvXml::CElement {
public:
    static constexpr std::int32_t kTelemetry = 3;

    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CSentryNetTransfer&) const = default;

    std::int32_t m_nIdentifier{};
    // An attached file in base64; this program never attaches one.
    KvXml::TOptional<std::string> m_strFileData;
    KvXmlTelemetry::CTelemetry m_Telemetry;
    bool m_bTelemetryPresent{};
};

} // namespace KvXmlSentryNetTransfer
