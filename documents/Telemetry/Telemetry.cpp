#include "documents/Telemetry/Telemetry.h"

namespace KvXmlTelemetry {

using KvXml::Attr;

CItem::CItem() {
    KvXml::ApplyDefaults(*this, Declaration());
}

const KvXml::ElementDecl& CItem::Declaration() {
    using C = CItem;
    static const KvXml::AttributeDecl attributes[] = {
        Attr<&C::m_strName, &C::m_bNameSet>("Name").WhenSet(),
        Attr<&C::m_strValue, &C::m_bValueSet>("Value").WhenSet(),
        Attr<&C::m_strTimeStamp, &C::m_bTimeStampSet>("TimeStamp").WhenSet(),
        Attr<&C::m_nSequence, &C::m_bSequenceSet>("Sequence").WhenSet(),
    };
    static const KvXml::ElementDecl declaration{"Item", attributes, {}};
    return declaration;
}

const KvXml::ElementDecl& CItems::Declaration() {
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
        Attr<&C::m_strProcessName, &C::m_bProcessNameSet>("ProcessName").WhenSet(),
        Attr<&C::m_strSiteID, &C::m_bSiteIDSet>("SiteID").WhenSet(),
        Attr<&C::m_strSessionID, &C::m_bSessionIDSet>("SessionID").WhenSet(),
        Attr<&C::m_strComponent, &C::m_bComponentSet>("Component").WhenSet(),
    };
    static const KvXml::ChildDecl children[] = {
        KvXml::Child<&C::m_Items, &C::m_bItemsPresent>("Items"),
    };
    static const KvXml::ElementDecl declaration{"Telemetry", attributes, children};
    return declaration;
}

} // namespace KvXmlTelemetry
