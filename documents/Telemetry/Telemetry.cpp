/*
 * Declares the telemetry elements as three nested tables: Telemetry has four attributes and an
 * Items child paired with a flag, Items has a list of Item, and each Item has Name, Value,
 * TimeStamp and Sequence. Every attribute is marked WhenSet and none carries a second value. Each
 * table is a function-local static built on first call.
 */
#include "documents/Telemetry/Telemetry.h"

namespace KvXmlTelemetry {

using KvXml::Attr;

CItem::CItem() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CItem::Declaration() {
    using C = CItem;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strName>("Name").WhenSet(),
        Attr<&C::m_strValue>("Value").WhenSet(),
        Attr<&C::m_strTimeStamp>("TimeStamp").WhenSet(),
        Attr<&C::m_nSequence>("Sequence").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"Item", attributes, {}};
    return declaration;
}

const KvXml::ElementDecl& CItems::Declaration() {
    // CItems has no constructor and no attributes; its only state is the vector, which starts
    // empty.
    static const KvXml::ChildDecl children[] = {KvXml::List<&CItems::m_Item>("Item")};
    static const KvXml::ElementDecl declaration{"Items", {}, children};
    return declaration;
}

CTelemetry::CTelemetry() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CTelemetry::Declaration() {
    using C = CTelemetry;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strProcessName>("ProcessName").WhenSet(),
        Attr<&C::m_strSiteID>("SiteID").WhenSet(),
        Attr<&C::m_strSessionID>("SessionID").WhenSet(),
        Attr<&C::m_strComponent>("Component").WhenSet(),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_Items, &C::m_bItemsPresent>("Items"),
    };
    static const KvXml::ElementDecl declaration{"Telemetry", attributes, children};
    return declaration;
}

} // namespace KvXmlTelemetry
