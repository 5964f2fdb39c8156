/*
 * Gives the setup program one call per request to the product service, such as reading or writing
 * a configuration document, starting a scan or applying a definitions package. Each public
 * function builds a context string, then runs its body inside Guarded, which turns any exception
 * into false plus that operation's own log line. The body calls Begin to synchronize the
 * connection and take one service interface, then checks its null result. It calls the interface
 * by method name and treats a negative status as failure. Document operations convert between
 * objects and XML text with KvXml on the client side, so the service only sees text.
 */
#include "product/ClientUtils.h"

#include "log/Log.h"
#include "product/ProductBus.h"
#include "product/ServerConnection.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace ClientUtils {

namespace {

// Subsystem tag passed with every log line in this file.
constexpr const char* kSys = "InstallOmbra";
// Default line for Begin when the accessor yields no interface; AreDefsFresh passes its own
// wording instead.
constexpr const char* kNoConnection = "There is no connection to the KVAM service.";

// Prefixes the operation name, so "StartScan" becomes "ClientUtils::StartScan"; this is the
// context of every log line the operation writes.
std::string Context(const char* operation) {
    return std::string("ClientUtils::") + operation;
}

// The start every operation shares: bring the connection up to date, then
// take the interface. Null (with a log line) when there is no connection;
// throws when there is no connection instance at all.
CServiceInterfacePtr Begin(const std::string& ctx, CServiceInterfacePtr (*accessor)(),
                           const char* noConnection = kNoConnection) {
    // Runs before the accessor, so the interface taken next comes from the synchronized
    // connection.
    CServerConnectionInstance::SynchronizeCurrent(false);
    CServiceInterfacePtr source = accessor();
    // A missing interface is logged but not thrown; each caller must test the result before using
    // it.
    if (!source) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "%s", noConnection);
    }
    return source;
}

// Uses the status convention of the calls: -1 throws, while 0 and 1 pass. The thrown error is
// never seen by callers, because every use sits inside Guarded.
void ThrowOnFailure(int32_t hr, const char* what) {
    if (hr < 0) {
        throw CServiceCallError(what, hr);
    }
}

// Fills a document from the service's text, logging when it does not fit.
template <class T>
bool FillDocument(const QByteArray& text, T& document, const std::string& ctx, const char* label) {
    // The numeric code is collected but never read; only the error text decides which of the two
    // log lines is written.
    long code = 0;
    std::string error;
    if (!KvXml::UnmarshalFromBytes(document, text.constData(), static_cast<size_t>(text.size()),
                                   &code, &error)) {
        if (!error.empty()) {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "Error deserializing %s--%s", label,
                       error.c_str());
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "Failed to deserialize %s.", label);
        }
        return false;
    }
    return true;
}

// The text the interface's GetConfig answers; a failure result throws.
QByteArray ReadConfigText(CServiceInterface& source) {
    // Entry 0 is the status and entry 1 the XML text. A missing entry reads as a default value, so
    // an absent status counts as success and absent text comes back empty.
    const QVariantList results = source.Call("GetConfig");
    ThrowOnFailure(results.value(0).toInt(), "GetConfig failed");
    return results.value(1).toString().toUtf8();
}

// Reads the document the interface's GetConfig answers. An empty answer is
// false without a line.
template <class T>
bool ReadDocument(CServiceInterface& source, T& document, const std::string& ctx,
                  const char* label) {
    const QByteArray text = ReadConfigText(source);
    // Short-circuits so empty text is never handed to the parser and produces no parse error line.
    return !text.isEmpty() && FillDocument(text, document, ctx, label);
}

// The text of a document for SetConfig; false (with a line) when it cannot
// be written, before the service is contacted.
template <class T>
bool WriteDocument(const T& document, QString& text, const std::string& ctx, const char* label) {
    std::string xml;
    long code = 0;
    std::string error;
    // Serialization runs before any connection work, so a document that cannot be written never
    // triggers a synchronize or a service call.
    if (!KvXml::MarshalToUtf8(document, xml, &code, &error)) {
        if (!error.empty()) {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "Error serializing %s--%s", label,
                       error.c_str());
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "Failed to serialize %s.", label);
        }
        return false;
    }
    // The XML is taken as UTF-8 when it becomes the QString argument for SetConfig.
    text = QString::fromStdString(xml);
    return true;
}

// Runs one operation; whatever it throws becomes false and the operation's
// own line.
template <class F>
bool Guarded(const std::string& ctx, const std::string& exceptionLine, F body) {
    // The catch-all also covers the CServiceCallError from ThrowOnFailure and anything Begin
    // throws, so no exception leaves a ClientUtils function.
    try {
        return body();
    } catch (...) {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(), "%s", exceptionLine.c_str());
        return false;
    }
}

// Shared reader for documents that need no extra handling; false covers no interface, a failing
// status, empty text and unparsable text alike.
template <class T>
bool GetProperties(const char* operation, CServiceInterfacePtr (*accessor)(), T& document,
                   const char* label, const char* exceptionLine) {
    const std::string ctx = Context(operation);
    return Guarded(ctx, exceptionLine, [&] {
        CServiceInterfacePtr source = Begin(ctx, accessor);
        return source && ReadDocument(*source, document, ctx, label);
    });
}

// Shared writer. The document is turned into text outside the guarded body, and success means
// SetConfig returned zero or more.
template <class T>
bool SetProperties(const char* operation, CServiceInterfacePtr (*accessor)(), const T& document,
                   const char* label, const char* exceptionLine) {
    const std::string ctx = Context(operation);
    QString text;
    if (!WriteDocument(document, text, ctx, label)) {
        return false;
    }
    return Guarded(ctx, exceptionLine, [&] {
        CServiceInterfacePtr source = Begin(ctx, accessor);
        return source && source->CallForResult("SetConfig", {text}) >= 0;
    });
}

} // namespace

std::string GetServiceInstallFolder() {
    const std::string ctx = Context("GetServiceInstallFolder");
    std::string folder;
    // The Guarded result is dropped; the caller learns of failure only through the folder staying
    // empty.
    Guarded(ctx, "An exception was caught in GetServiceInstallPath.", [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVServiceInterface);
        if (!source) {
            return false;
        }
        const QVariantList results = source->Call("GetInstallFolder");
        ThrowOnFailure(results.value(0).toInt(), "GetInstallFolder failed");
        // Assigned only after the status check passes, so any failure leaves the folder empty.
        folder = results.value(1).toString().toStdString();
        return true;
    });
    return folder;
}

bool GetServiceProperties(KvXmlServiceConfig::CServiceConfig& config) {
    return GetProperties("GetServiceProperties", &CServerConnection::IKVServiceInterface, config,
                         "service config", "An exception was caught in GetServiceProperties.");
}

bool SetServiceProperties(const KvXmlServiceConfig::CServiceConfig& config) {
    return SetProperties("SetServiceProperties", &CServerConnection::IKVServiceInterface, config,
                         "service config", "An exception was caught in SetServiceProperties.");
}

// Always requests kCustomScanType and logs both the request and the raw result.
bool StartScan() {
    const std::string ctx = Context("StartScan");
    return Guarded(ctx, "Caught an exception while calling Scan().", [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVScanControlInterface);
        if (!source) {
            return false;
        }
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(), "Calling Scan(\"%d\").", kCustomScanType);
        const int32_t hr = source->CallForResult("Scan", {kCustomScanType});
        // The result is printed as unsigned hex, so -1 appears as 0xFFFFFFFF.
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(), "Scan(\"%d\") returned 0x%08X.",
                   kCustomScanType, static_cast<uint32_t>(hr));
        return hr >= 0;
    });
}

bool GetScanProperties(KvXmlScanConfig::CScanConfig& config) {
    return GetProperties(
        "GetScanProperties", &CServerConnection::IKVScanControlInterface, config, "scan config",
        "An exception was caught in GetScanProperties. The COM method GetConfig most likely "
        "failed.");
}

bool SetScanProperties(const KvXmlScanConfig::CScanConfig& config) {
    return SetProperties("SetScanProperties", &CServerConnection::IKVScanControlInterface, config,
                         "scan config", "An exception was caught in SetScanProperties.");
}

bool ApEnableAp() {
    const std::string ctx = Context("ApEnableAp");
    return Guarded(ctx, "Caught exception while trying to enable AP.", [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVActiveProtectionInterface);
        if (!source) {
            return false;
        }
        // No arguments are passed; only the sign of the result decides success.
        const int32_t hr = source->CallForResult("EnableAP");
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(), "EnableAP() returned hr = 0x%08X.",
                   static_cast<uint32_t>(hr));
        return hr >= 0;
    });
}

// Reads like GetProperties but adds a second error line when the text cannot be parsed; empty text
// still fails silently.
bool GetDefsProperties(KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig& config) {
    const std::string ctx = Context("GetDefsProperties");
    constexpr const char* kLabel = "the def update config object";
    return Guarded(ctx, "An exception was caught in GetDefsProperties.", [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVThreatDefinitionsInterface);
        if (!source) {
            return false;
        }
        const QByteArray text = ReadConfigText(*source);
        if (text.isEmpty()) {
            return false;
        }
        // The same reading as the other documents, with one more line when
        // the text does not fit.
        if (!FillDocument(text, config, ctx, kLabel)) {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                       "An exception was caught in GetDefsProperties, could not init the object "
                       "form %s.",
                       kLabel);
            return false;
        }
        return true;
    });
}

bool SetDefsProperties(const KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig& config) {
    return SetProperties("SetDefsProperties", &CServerConnection::IKVThreatDefinitionsInterface,
                         config, "defs config",
                         "Caught an exception on the threat definitions interface cannot set the "
                         "config properties.");
}

bool GetLocalDefVersion(std::string& version, std::string& date) {
    const std::string ctx = Context("GetLocalDefVersion");
    // Declared outside the guarded body so the outputs can be written even when the call fails:
    // version becomes "0" and date empty.
    uint32_t number = 0;
    QString dateText;
    const bool ok = Guarded(
        ctx,
        "Caught an exception in GetLocalDefVersion. Cannot get the "
        "current version.",
        [&] {
            CServiceInterfacePtr source =
                Begin(ctx, &CServerConnection::IKVThreatDefinitionsInterface);
            if (!source) {
                return false;
            }
            // Passes one empty string argument and expects the status, the version number and the
            // date back.
            const QVariantList results = source->Call("GetDefVersion", {QString()});
            // A negative status is logged and returns false here rather than throwing through
            // ThrowOnFailure.
            if (results.value(0).toInt() < 0) {
                LogMessage(
                    LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                    "Caught an exception in GetLocalDefVersion trying to get the current def "
                    "version number.");
                return false;
            }
            // A returned 1234 ends up in version as the text "1234".
            number = results.value(1).toUInt();
            dateText = results.value(2).toString();
            LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(),
                       "Got the local def version of %u with a date of \"%s\".", number,
                       dateText.toUtf8().constData());
            return true;
        });
    version = std::to_string(number);
    date = dateText.toStdString();
    return ok;
}

// fresh is written only on success, so it keeps whatever the caller put in it when false is
// returned.
bool AreDefsFresh(bool& fresh) {
    const std::string ctx = Context("AreDefsFresh");
    return Guarded(ctx, "Caught an exception while calling GetDefFreshness().", [&] {
        CServiceInterfacePtr source =
            Begin(ctx, &CServerConnection::IKVThreatDefinitionsInterface,
                  "There is no connection to the definitions controller.");
        if (!source) {
            return false;
        }
        const QVariantList results = source->Call("GetDefFreshness");
        // Read once so the same value is both logged and tested.
        const int32_t hr = results.value(0).toInt();
        LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(), "AreDefsFresh() returned hr = 0x%08X.",
                   static_cast<uint32_t>(hr));
        if (hr < 0) {
            return false;
        }
        fresh = results.value(1).toBool();
        return true;
    });
}

bool ApplyThreatUpdate(const char* packagePath) {
    // Checked before anything else because the log line below builds a std::string from the path,
    // which is undefined for a null pointer.
    if (packagePath == nullptr) {
        return false;
    }
    const std::string ctx = Context("ApplyThreatUpdate");
    // Includes the package path, so the exception line names the package that failed.
    const std::string line = "Caught an exception calling IKVThreatDefinitionsPtr::"
                             "ApplyThreatUpdate(\"" +
                             std::string(packagePath) + "\").";
    return Guarded(ctx, line, [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVThreatDefinitionsInterface);
        // The path is sent as UTF-8 text; success means a result of zero or more.
        return source &&
               source->CallForResult("ApplyThreatUpdate", {QString::fromUtf8(packagePath)}) >= 0;
    });
}

// Read-only access: no matching setter exists for the software update document.
bool GetSoftwareUpdateProperties(KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& config) {
    return GetProperties(
        "GetSoftwareUpdateProperties", &CServerConnection::IKVSoftwareUpdatesInterface, config,
        "software update config", "An exception was caught in GetSoftwareUpdateProperties.");
}

// The exception line carries no operation name; only the context string tells the email reader
// apart from its setter.
bool GetEmailAvProperties(KvXmlEmailAVConfig::CEmailConfig& config) {
    return GetProperties("GetEmailAvProperties", &CServerConnection::IKVEmailAVInterface, config,
                         "emailav config", "An exception was caught.");
}

bool SetEmailAvProperties(const KvXmlEmailAVConfig::CEmailConfig& config) {
    return SetProperties("SetEmailAvProperties", &CServerConnection::IKVEmailAVInterface, config,
                         "emailav config", "An exception was caught.");
}

bool ResetFirewallConfigDefaults() {
    const std::string ctx = Context("ResetFirewallConfigDefaults");
    return Guarded(ctx, "An exception was caught in FwResetToDefault.", [&] {
        CServiceInterfacePtr source = Begin(ctx, &CServerConnection::IKVFirewallInterface);
        // Passes the two integer arguments 0 and 1 as they stand; success is a result of zero or
        // more.
        return source && source->CallForResult("FwResetToDefault", {0, 1}) >= 0;
    });
}

} // namespace ClientUtils
