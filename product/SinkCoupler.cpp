/*
 * Turns the service's signals into calls on a page's sink. Each delegate's OnSignal picks the sink
 * method by the message's member name, unpacks the arguments and runs the call through IntoSink,
 * so an exception becomes an error log line instead of leaving the slot. A member listed in Events
 * but without a branch here is received and ignored. The definitions delegate also answers the
 * service's pre-update question through the source it was given, and only when the sink holds the
 * update back.
 */
#include "product/SinkCoupler.h"

#include <QVariant>

namespace {

constexpr const char* kSys = "InstallOmbra";

// Every non-string argument becomes an int, in message order, and strings are skipped: arguments
// (3, "a", 7) give {3, 7}; a value toInt cannot convert becomes 0.
std::vector<int32_t> Integers(const QVariantList& arguments) {
    std::vector<int32_t> values;
    for (const QVariant& argument : arguments) {
        if (argument.metaType().id() != QMetaType::QString) {
            values.push_back(argument.toInt());
        }
    }
    return values;
}

// Only the first string argument counts; later ones are dropped, and with none the result is
// empty.
std::string Text(const QVariantList& arguments) {
    for (const QVariant& argument : arguments) {
        if (argument.metaType().id() == QMetaType::QString) {
            return argument.toString().toStdString();
        }
    }
    return {};
}

// Calls into the sink; whatever it throws ends here with a log line.
template <class F>
void IntoSink(const char* context, F call) {
    try {
        call();
    } catch (...) {
        LogMessage(LOG_LEVEL_ERROR, kSys, context, "Caught an exception in the sink.");
    }
}

} // namespace

const std::vector<const char*>& CKVScanControlEventsSinkDelegate::Events() {
    static const std::vector<const char*> events{"ScanProgressStateCB", "ScanProgressDetailsCB",
                                                 "ScanProgressDetailsCB_Ex", "CleanerProgressCB",
                                                 "ScanControlConfigChangeCB"};
    return events;
}

void CKVScanControlEventsSinkDelegate::OnSignal(const QDBusMessage& message) {
    // Without a sink (before SetSink, or after the coupler released this delegate) every signal is
    // dropped.
    if (m_pSink == nullptr) {
        return;
    }
    Sink* sink = m_pSink;
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (member == QLatin1String("ScanProgressStateCB")) {
        IntoSink("CKVScanControlEventsSinkDelegate::raw_ScanProgressStateCB", [&] {
            // QVariantList::value returns an empty QVariant past the end, so a short message
            // yields 0 and false instead of failing.
            sink->ScanProgressStateCB(args.value(0).toInt(), args.value(1).toInt() != 0);
        });
    } else if (member == QLatin1String("ScanProgressDetailsCB")) {
        IntoSink("CKVScanControlEventsSinkDelegate::raw_ScanProgressDetailsCB",
                 [&] { sink->ScanProgressDetailsCB(Integers(args), Text(args)); });
    } else if (member == QLatin1String("ScanProgressDetailsCB_Ex")) {
        IntoSink("CKVScanControlEventsSinkDelegate::raw_ScanProgressDetailsCB_Ex",
                 [&] { sink->ScanProgressDetailsCB_Ex(Integers(args), Text(args)); });
    } else if (member == QLatin1String("CleanerProgressCB")) {
        IntoSink("CKVScanControlEventsSinkDelegate::raw_CleanerProgressCB",
                 [&] { sink->CleanerProgressCB(Integers(args), Text(args)); });
    } else if (member == QLatin1String("ScanControlConfigChangeCB")) {
        IntoSink("CKVScanControlEventsSinkDelegate::raw_ScanControlConfigChangeCB",
                 [&] { sink->ScanControlConfigChangeCB(); });
    }
}

const std::vector<const char*>& CKVThreatDefinitionsEventsSinkDelegate::Events() {
    static const std::vector<const char*> events{
        "ThreatDefMergeCB", "ThreatDefinitionsConfigChangeCB", "ThreatDefinitionsPreUpdateCB"};
    return events;
}

int32_t CKVThreatDefinitionsEventsSinkDelegate::ThreatDefinitionsPreUpdateCB(bool* holdBack) {
    // Checked before the pointer, so a null holdBack with no sink still gives S_OK.
    if (m_pSink == nullptr) {
        return product::kS_OK;
    }
    if (holdBack == nullptr) {
        return product::kE_POINTER;
    }
    Sink* sink = m_pSink;
    IntoSink("CKVThreatDefinitionsEventsSinkDelegate::raw_ThreatDefinitionsPreUpdateCB", [&] {
        // The sink writes to a local; if it throws, holdBack keeps its value, and it is only ever
        // set to true, never cleared.
        bool answer = false;
        sink->ThreatDefinitionsPreUpdateCB(&answer);
        if (answer) {
            *holdBack = true;
        }
    });
    return product::kS_OK;
}

void CKVThreatDefinitionsEventsSinkDelegate::OnSignal(const QDBusMessage& message) {
    if (m_pSink == nullptr) {
        return;
    }
    Sink* sink = m_pSink;
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (member == QLatin1String("ThreatDefMergeCB")) {
        IntoSink("CKVThreatDefinitionsEventsSinkDelegate::raw_ThreatDefMergeCB", [&] {
            sink->ThreatDefMergeCB(args.value(0).toInt(), args.value(1).toInt(),
                                   args.value(2).toInt(), args.value(3).toInt());
        });
    } else if (member == QLatin1String("ThreatDefinitionsConfigChangeCB")) {
        IntoSink("CKVThreatDefinitionsEventsSinkDelegate::raw_ThreatDefinitionsConfigChangeCB",
                 [&] { sink->ThreatDefinitionsConfigChangeCB(); });
    } else if (member == QLatin1String("ThreatDefinitionsPreUpdateCB")) {
        // Starts false, so the update goes ahead unless the sink asks to hold it.
        bool holdBack = false;
        ThreatDefinitionsPreUpdateCB(&holdBack);
        // The service waits for the answer only when the update is held back.
        if (holdBack && m_pSource) {
            try {
                // A failed bus call, such as CServiceCallError when the service is gone, is logged
                // under the same context as a sink failure.
                m_pSource->Call("AnswerPreUpdate", {true});
            } catch (...) {
                LogMessage(
                    LOG_LEVEL_ERROR, kSys,
                    "CKVThreatDefinitionsEventsSinkDelegate::raw_ThreatDefinitionsPreUpdateCB",
                    "Caught an exception in the sink.");
            }
        }
    }
}
