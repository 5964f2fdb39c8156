/*
 * Holds a telemetry document as objects: CTelemetry owns one CItems, which owns a vector of CItem.
 * Every attribute is a TOptional. Each class defaults operator==, which compares attributes, items
 * and the presence flag, so two documents that differ only in m_bItemsPresent compare unequal.
 */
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

    KvXml::TOptional<std::string> m_strName;
    KvXml::TOptional<std::string> m_strValue;
    KvXml::TOptional<std::string> m_strTimeStamp;
    KvXml::TOptional<std::uint32_t> m_nSequence;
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

    KvXml::TOptional<std::string> m_strProcessName;
    KvXml::TOptional<std::string> m_strSiteID;
    KvXml::TOptional<std::string> m_strSessionID;
    KvXml::TOptional<std::string> m_strComponent;

    CItems m_Items;
    // Paired with m_Items in the declaration's Child entry.
    bool m_bItemsPresent{};
};

} // namespace KvXmlTelemetry
