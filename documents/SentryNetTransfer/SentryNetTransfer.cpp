/*
 * Builds once, on first call, the transfer element's declaration: no attributes, a required
 * Identifier text child held as int32, optional FileData text, and a Telemetry child paired with
 * m_bTelemetryPresent.
 */
#include "documents/SentryNetTransfer/SentryNetTransfer.h"

namespace KvXmlSentryNetTransfer {

const KvXml::ElementDecl& CSentryNetTransfer::Declaration() {
    using C = CSentryNetTransfer;
    static const KvXml::ChildDecl children[] = {
        KvXml::Text<&C::m_nIdentifier>("Identifier").Required(),
        KvXml::Text<&C::m_strFileData>("FileData"),
        KvXml::Child<&C::m_Telemetry, &C::m_bTelemetryPresent>("Telemetry"),
    };
    static const KvXml::ElementDecl declaration{"SentryNetTransfer", {}, children};
    return declaration;
}

} // namespace KvXmlSentryNetTransfer
