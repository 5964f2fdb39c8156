#pragma once

#include "documents/KvXml.h"

#include <cstdint>
#include <string>
#include <vector>

// The telemetry document: named data points with the time each was recorded.
// Every attribute is written only when set.
namespace KvXmlTelemetry {

class CItem : public KvXml::CElement {
public:
    CItem();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CItem&) const = default;

    std::string m_strName;
    bool m_bNameSet{};
    std::string m_strValue;
    bool m_bValueSet{};
    std::string m_strTimeStamp;
    bool m_bTimeStampSet{};
    std::uint32_t m_nSequence{};
    bool m_bSequenceSet{};
};

class CItems : public KvXml::CElement {
public:
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CItems&) const = default;

    std::vector<CItem> m_Item;
};

class CTelemetry : public KvXml::CElement {
public:
    CTelemetry();
    static const KvXml::ElementDecl& Declaration();
    bool operator==(const CTelemetry&) const = default;

    std::string m_strProcessName;
    bool m_bProcessNameSet{};
    std::string m_strSiteID;
    bool m_bSiteIDSet{};
    std::string m_strSessionID;
    bool m_bSessionIDSet{};
    std::string m_strComponent;
    bool m_bComponentSet{};

    CItems m_Items;
    bool m_bItemsPresent{};
};

} // namespace KvXmlTelemetry
