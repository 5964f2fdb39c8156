// The product service stand-in:
//   product-service --state DIR [--no-defaults]
// Owns the service's name on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set), serves one object per service class and keeps its documents as files
// in DIR: ServiceConfig.xml, ScanConfig.xml, DefinitionUpdateConfig.xml,
// SoftwareUpdateConfig.xml, EMailAVConfig.xml, InstallFolder, DefVersion
// ("<version> <date>") and DefFresh ("1" or "0"). Prints "READY <pid>" once
// it owns the name.
//
// Like the product, it answers its built-in settings for ScanConfig.xml and
// EMailAVConfig.xml while they do not exist, and writes a document only when
// it is stored, so that a document counts as missing until then. Any other
// missing document, and with --no-defaults these two as well, reads as an
// empty document.
//
// What the product does by itself is left behind as files too:
//   EnableAP                 writes APConfig.xml (protection switched on)
//   FwResetToDefault(a, b)   writes FirewallConfig.xml with its arguments
//   ApplyThreatUpdate        on a completed update, when InstallFolder names
//                            a folder, creates <folder>/Definitions/CatID.vdx
//
// The service configuration carries the proxy password. Only root may read
// it through the bus policy; as a second line of defence a caller that is
// not root gets the document without any Password attribute.
//
// OMBRA_TESTBED_DEFS_RESULT, when set to a merge status (2, 7 or 100),
// makes every definitions update end with that failure status.
// OMBRA_TESTBED_DEFS_HOLD and OMBRA_TESTBED_SCAN_HOLD, when set to a path,
// hold every definitions update and every scan until that path exists.
//
// Commands on the Testbed object (root only, like every change):
//   Stop()                           releases the name and exits
//   Restart()                        starts over as a new process
//   FailMethod(s iface, s method)    that method answers E_FAIL from now on
//   ErrorMethod(s iface, s method)   that method answers with a bus error
//   SetDocumentFault(s object, s k)  GetConfig of that object answers an
//                                    empty ("empty") or broken ("malformed")
//                                    document; "" clears it
//   SetScanFails(b)                  scans end in a failed state
//   FailClass(s object)              that object disappears from the bus
//   Reset()                          clears every fault

#include "product/ProductBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

using namespace product;

// The product's scan settings as it comes: a quick and a full scan, and a
// daily quick scan at noon.
constexpr const char* kDefaultScanConfig =
    R"(<ScanConfig SchemaVersion="4.0.0" DefaultConfig="true" DaysToKeepHistoryAndEventItems="30" DaysToKeepQuarantinedItems="30" MaxCheckFileLen="0" MinCheckFileLen="0" ShowUserScanResultsScheduled="true" ShowUserScanResultsManual="true" ScanStartTimeWindowMinutes="60" CheckForUpdatesBeforeScan="true" MissedScanActionEnum="1" MissedScanDelayIntervalMinutes="15" NextScheduledScanDateTime="false" CookieDefaultAction="0" LastScanDateTime="" LastScanType="0" ScanDetailCBIntervalMS="500" WakeupOnScheduledScan="true" KVCS_OPT_FIND_LOW_RISK="false" ScanUSBDrivesUponInsertion="true" InterruptActiveScanForUSBScan="false" AllowUsersToRightClickScan="true" UseAdvancedDetectionEngine="true" RemovalText="Malicious content removed" UseFileCacheManual="true">
  <ScanSchedules>
    <ScanSchedule ScheduleID="1" ScanScheduleName="Daily Quick Scan" ScanType="0" StartTime="12:00" EnableSun="true" EnableMon="true" EnableTue="true" EnableWed="true" EnableThu="true" EnableFri="true" EnableSat="true" Enabled="true" UseFileCache="true">
      <ScanSetting ScanType="0" KVCS_OPT_SCAN_COOKIES="true" KVCS_OPT_SCAN_PROCESSES="true" KVCS_OPT_SCAN_REGISTRY="true" KVCS_OPT_SCAN_ROOTKITS="true"/>
    </ScanSchedule>
  </ScanSchedules>
  <ScanSettings>
    <ScanSetting ScanType="0" KVCS_OPT_SCAN_ALL_LOCAL_DRIVES="false" KVCS_OPT_EXCLUDE_REMOVABLE_DRIVES="true" KVCS_OPT_SCAN_COOKIES="true" KVCS_OPT_SCAN_PROCESSES="true" KVCS_OPT_SCAN_PROCESSES_DEEP="false" KVCS_OPT_SCAN_REGISTRY="true" KVCS_OPT_SCAN_ROOTKITS="true" MaxScanThreatLevel="-1" ThreadPriority="0"/>
    <ScanSetting ScanType="1" KVCS_OPT_SCAN_ALL_LOCAL_DRIVES="true" KVCS_OPT_EXCLUDE_REMOVABLE_DRIVES="true" KVCS_OPT_SCAN_COOKIES="true" KVCS_OPT_SCAN_PROCESSES="true" KVCS_OPT_SCAN_PROCESSES_DEEP="true" KVCS_OPT_SCAN_REGISTRY="true" KVCS_OPT_SCAN_FILES="true" KVCS_OPT_SCAN_ARCHIVES="true" KVCS_OPT_SCAN_ROOTKITS="true" MaxScanThreatLevel="-1" ThreadPriority="0"/>
  </ScanSettings>
  <ThreatCategoryActions IsDirty="false">
    <ThreatCategoryAction CategoryName="Adware" ActionEnum="1" CategoryID="3"/>
  </ThreatCategoryActions>
</ScanConfig>
)";

// The product's e-mail protection as it comes: switched off, watching the
// usual mail ports once it is switched on.
constexpr const char* kDefaultEmailConfig =
    R"(<EmailConfig SchemaVersion="4.0.0" DefaultConfig="true" MaxAttachmentSizeMB="25" Action="1" AttachmentCleanedText="The attachment was cleaned." AttachmentQuarantinedText="The attachment was quarantined." AttachmentDeletedText="The attachment was deleted." AppendedTextInboundEnabled="false" AppendedTextOutboundEnabled="false" AppendedTextInbound="" AppendedTextOutbound="" UndeliveredSubjectPrefix="[Undelivered]" UndeliveredBodyText="" SMTPErrorString="" Enabled="false" OutlookClientEnabled="true" OutlookExpressClientEnabled="true" OtherClientEnabled="false" CloseEmailWindowMsg="" BadUrlReplacementText="" BadUrlCheckingEnabled="true" BadUrlActionEnum="0" WindowsLiveMailClientEnabled="false" SpamFilteringEnabled="true">
  <Monitors>
    <Monitor ProtocolEnum="0" Port="110" Enabled="true"/>
    <Monitor ProtocolEnum="1" Port="25" Enabled="true"/>
  </Monitors>
</EmailConfig>
)";

// The document with every Password attribute left out, as text; nullopt
// when it is not well-formed XML.
std::optional<QString> WithoutPasswords(const QString& document) {
    QXmlStreamReader reader(document);
    QString text;
    QXmlStreamWriter writer(&text);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartDocument()) {
            // A document without a declaration gets none.
            if (!reader.documentVersion().isEmpty()) {
                writer.writeCurrentToken(reader);
            }
        } else if (reader.isStartElement()) {
            writer.writeStartElement(reader.namespaceUri().toString(), reader.name().toString());
            for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                if (attribute.name() != QLatin1String("Password")) {
                    writer.writeAttribute(attribute);
                }
            }
        } else if (!reader.isEndDocument() && !reader.hasError()) {
            writer.writeCurrentToken(reader);
        }
    }
    if (reader.hasError()) {
        return std::nullopt;
    }
    return text;
}

struct Faults {
    QSet<QString> failingMethods; // "<interface short name>.<method>"
    QSet<QString> erroringMethods;
    std::map<QString, QString> documentFaults;
    bool scanFails = false;
    bool preUpdateHeld = false;
};

class CService;

// One object of the service: answers the methods of its interfaces.
class CServiceObject : public QDBusVirtualObject {
public:
    CServiceObject(CService& service, const char* name) : m_service(service), m_name(name) {}
    QString introspect(const QString&) const override { return IntrospectionOf(m_name); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    CService& m_service;
    const char* m_name;
};

class CService {
public:
    CService(QDBusConnection connection, QString stateDir, QStringList arguments)
        : m_connection(std::move(connection)), m_state(std::move(stateDir)),
          m_arguments(std::move(arguments)),
          m_bDefaults(!m_arguments.contains(QStringLiteral("--no-defaults"))) {}

    bool Start() {
        for (const char* name : {kObjService, kObjActiveProtection, kObjScanControl,
                                 kObjSoftwareUpdates, kObjThreatDefinitions, kObjEmailAV,
                                 kObjFirewall, kObjWebFilter, kObjHIPS, kObjTestbed}) {
            auto object = std::make_unique<CServiceObject>(*this, name);
            if (!m_connection.registerVirtualObject(ObjectPath(name), object.get())) {
                std::fprintf(stderr, "product-service: cannot register %s\n", name);
                return false;
            }
            m_objects[name] = std::move(object);
        }
        if (!m_connection.registerService(QString::fromLatin1(kServiceName))) {
            std::fprintf(stderr, "product-service: cannot own the name: %s\n",
                         qPrintable(m_connection.lastError().message()));
            return false;
        }
        std::printf("READY %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        return true;
    }

    QDBusMessage Handle(const char* object, const QDBusMessage& call);

private:
    // Whether the sender of a call is root, as the bus knows it; false when
    // the bus does not say.
    bool CallerIsRoot(const QDBusMessage& call) {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
        ask.setArguments({call.service()});
        // Blocking without an event loop: no other call is handled meanwhile.
        const QDBusMessage answer = m_connection.call(ask, QDBus::Block, 20000);
        return answer.type() == QDBusMessage::ReplyMessage && answer.arguments().size() == 1 &&
               answer.arguments().constFirst().metaType().id() == QMetaType::UInt &&
               answer.arguments().constFirst().toUInt() == 0;
    }

    QString Path(const QString& file) const { return QDir(m_state).filePath(file); }
    QString ReadText(const QString& file) const {
        QFile in(Path(file));
        if (!in.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(in.readAll());
    }
    bool WriteText(const QString& file, const QString& text) const {
        QFile out(Path(file));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        return out.write(text.toUtf8()) >= 0;
    }
    static bool WellFormed(const QString& text) {
        QXmlStreamReader reader(text);
        while (!reader.atEnd()) {
            reader.readNext();
        }
        return !reader.hasError();
    }
    // The product's built-in settings of a document it has not stored yet;
    // empty when it has none.
    QString DefaultDocument(const QString& object) const {
        if (!m_bDefaults) {
            return {};
        }
        if (object == QLatin1String(kObjScanControl)) {
            return QString::fromLatin1(kDefaultScanConfig);
        }
        if (object == QLatin1String(kObjEmailAV)) {
            return QString::fromLatin1(kDefaultEmailConfig);
        }
        return {};
    }

    // The definitions now on disk: the catalogue file below the product's
    // folder, as far as the stand-in knows one.
    void WriteDefinitionsCatalogue(uint version) const {
        const QString folder = ReadText(QStringLiteral("InstallFolder")).trimmed();
        if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) {
            return;
        }
        const QString definitions = QDir(folder).filePath(QStringLiteral("Definitions"));
        if (!QDir().mkpath(definitions)) {
            return;
        }
        QFile out(QDir(definitions).filePath(QStringLiteral("CatID.vdx")));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.write(QByteArray::number(version));
        }
    }

    static const char* DocumentOf(const QString& object) {
        if (object == QLatin1String(kObjService))
            return "ServiceConfig.xml";
        if (object == QLatin1String(kObjScanControl))
            return "ScanConfig.xml";
        if (object == QLatin1String(kObjThreatDefinitions))
            return "DefinitionUpdateConfig.xml";
        if (object == QLatin1String(kObjSoftwareUpdates))
            return "SoftwareUpdateConfig.xml";
        if (object == QLatin1String(kObjEmailAV))
            return "EMailAVConfig.xml";
        return nullptr;
    }

    void Emit(const char* object, const char* iface, const char* name, const QVariantList& args) {
        QDBusMessage signal = QDBusMessage::createSignal(ObjectPath(object), InterfaceName(iface),
                                                         QString::fromLatin1(name));
        signal.setArguments(args);
        m_connection.send(signal);
    }

    // Runs the steps one turn of the event loop apart, so that every call
    // made meanwhile is answered in between, like a service working in the
    // background.
    void RunLater(std::vector<std::function<void()>> steps) {
        auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
        auto index = std::make_shared<size_t>(0);
        auto next = std::make_shared<std::function<void()>>();
        *next = [shared, index, next] {
            if (*index < shared->size()) {
                (*shared)[(*index)++]();
                QTimer::singleShot(0, *next);
            } else {
                *next = nullptr; // breaks the cycle
            }
        };
        QTimer::singleShot(0, *next);
    }

    // Runs then once the file the variable names exists; at once when the
    // variable names none.
    void AfterHold(const char* variable, std::function<void()> then) {
        const QString path = qEnvironmentVariable(variable);
        if (path.isEmpty() || QFileInfo::exists(path)) {
            then();
            return;
        }
        QTimer::singleShot(20, [this, variable, then] { AfterHold(variable, then); });
    }

    void StartScan() {
        AfterHold("OMBRA_TESTBED_SCAN_HOLD", [this] { RunScan(); });
    }

    void RunScan() {
        const bool fails = m_faults.scanFails;
        const char* o = kObjScanControl;
        const char* e = "IKVScanControlEvents";
        RunLater({
            [=, this] {
                Emit(o, e, "ScanProgressStateCB", {1, 0});
            },
            [=, this] {
                Emit(o, e, "ScanProgressDetailsCB",
                     {2, 10, 1, 0, 0, 0, 0, QStringLiteral("/usr/bin")});
            },
            [=, this] {
                QVariantList details;
                for (int i = 0; i < 18; ++i)
                    details << i;
                details << QStringLiteral("/usr/bin/env");
                Emit(o, e, "ScanProgressDetailsCB_Ex", details);
            },
            [=, this] {
                Emit(o, e, "CleanerProgressCB", {0, 0, 0, 0, QString()});
            },
            [=, this] {
                Emit(o, e, "ScanProgressStateCB", {3, 0});
            },
            // 107 is a scan that completed; 112 one that was aborted.
            [=, this] {
                Emit(o, e, "ScanProgressStateCB", {fails ? 112 : 107, 1});
            },
        });
    }

    void StartDefinitionUpdate() {
        AfterHold("OMBRA_TESTBED_DEFS_HOLD", [this] { RunDefinitionUpdate(); });
    }

    void RunDefinitionUpdate() {
        const char* o = kObjThreatDefinitions;
        const char* e = "IKVThreatDefinitionsEvents";
        RunLater({
            [=, this] { Emit(o, e, "ThreatDefinitionsPreUpdateCB", {}); },
            [=, this] {
                Emit(o, e, "ThreatDefMergeCB", {0, 1, 3, 1});
            },
            [=, this] {
                Emit(o, e, "ThreatDefMergeCB", {0, 1, 3, 2});
            },
            [=, this] {
                if (m_faults.preUpdateHeld) {
                    Emit(o, e, "ThreatDefMergeCB", {0, 4, 3, 3});
                    return;
                }
                // A service started by the product installer inherits the
                // setup program's environment: a test names the failure
                // there, since it cannot reach the service before it runs.
                const int failed = qEnvironmentVariableIntValue("OMBRA_TESTBED_DEFS_RESULT");
                if (failed != 0) {
                    Emit(o, e, "ThreatDefMergeCB", {0, failed, 3, 3});
                    return;
                }
                const QStringList parts =
                    ReadText(QStringLiteral("DefVersion")).split(QLatin1Char(' '));
                const uint version = parts.value(0).toUInt() + 1;
                WriteText(QStringLiteral("DefVersion"),
                          QStringLiteral("%1 %2").arg(version).arg(parts.value(1)));
                WriteDefinitionsCatalogue(version);
                Emit(o, e, "ThreatDefMergeCB", {0, 3, 3, 3});
            },
        });
    }

    void Restart() {
        // Make sure the answer to the command is on its way before the
        // process is replaced: a round trip to the bus follows it out.
        m_connection.interface()->serviceOwner(QString::fromLatin1(kServiceName));
        std::vector<QByteArray> storage;
        for (const QString& arg : m_arguments)
            storage.push_back(arg.toLocal8Bit());
        std::vector<char*> argv;
        for (auto& arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::fflush(stdout);
        execv("/proc/self/exe", argv.data());
        std::perror("product-service: restart");
        _exit(1);
    }

    QDBusConnection m_connection;
    QString m_state;
    QStringList m_arguments;
    bool m_bDefaults = true;
    Faults m_faults;
    std::map<QString, std::unique_ptr<CServiceObject>> m_objects;
};

bool CServiceObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) {
        return false;
    }
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable") &&
        message.member() == QLatin1String("Introspect")) {
        const QString xml = QStringLiteral("<node>\n  <interface name=\"org.freedesktop.DBus."
                                           "Introspectable\">\n    <method name=\"Introspect\">"
                                           "<arg name=\"xml\" type=\"s\" direction=\"out\"/>"
                                           "</method>\n  </interface>\n  ") +
                            introspect(message.path()) + QStringLiteral("\n</node>\n");
        QDBusConnection(connection).send(message.createReply(xml));
        return true;
    }
    QDBusConnection(connection).send(m_service.Handle(m_name, message));
    return true;
}

QDBusMessage CService::Handle(const char* object, const QDBusMessage& call) {
    const QString member = call.member();
    const QString iface = call.interface();
    const QVariantList args = call.arguments();
    const QString shortIface =
        iface.mid(qsizetype(std::char_traits<char>::length(kInterfacePrefix)));
    auto reply = [&](QVariantList values) { return call.createReply(values); };
    auto bad = [&] {
        return call.createErrorReply(QDBusError::UnknownMethod,
                                     QStringLiteral("No method %1.%2").arg(iface, member));
    };
    const QString name = QString::fromLatin1(object);

    if (name == QLatin1String(kObjTestbed)) {
        if (member == QLatin1String("Stop")) {
            QDBusMessage answer = reply({});
            m_connection.send(answer);
            m_connection.interface()->serviceOwner(QString::fromLatin1(kServiceName));
            m_connection.unregisterService(QString::fromLatin1(kServiceName));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return answer;
        }
        if (member == QLatin1String("Restart")) {
            m_connection.send(reply({}));
            Restart();
        }
        if (member == QLatin1String("FailMethod") && args.size() == 2) {
            m_faults.failingMethods.insert(args[0].toString() + QLatin1Char('.') +
                                           args[1].toString());
            return reply({});
        }
        if (member == QLatin1String("ErrorMethod") && args.size() == 2) {
            m_faults.erroringMethods.insert(args[0].toString() + QLatin1Char('.') +
                                            args[1].toString());
            return reply({});
        }
        if (member == QLatin1String("SetDocumentFault") && args.size() == 2) {
            m_faults.documentFaults[args[0].toString()] = args[1].toString();
            return reply({});
        }
        if (member == QLatin1String("SetScanFails") && args.size() == 1) {
            m_faults.scanFails = args[0].toBool();
            return reply({});
        }
        if (member == QLatin1String("FailClass") && args.size() == 1) {
            m_connection.unregisterObject(ObjectPath(qPrintable(args[0].toString())));
            return reply({});
        }
        if (member == QLatin1String("Reset")) {
            m_faults = Faults();
            return reply({});
        }
        return bad();
    }

    if (!IntrospectionOf(object).contains(QStringLiteral("\"%1\"").arg(iface))) {
        return bad();
    }
    if (m_faults.erroringMethods.contains(shortIface + QLatin1Char('.') + member)) {
        return call.createErrorReply(QDBusError::Failed,
                                     QStringLiteral("%1 failed on request").arg(member));
    }
    if (m_faults.failingMethods.contains(shortIface + QLatin1Char('.') + member)) {
        // The same shape of answer as a success, with the failure code and
        // empty values in the places of the results.
        if (member == QLatin1String("GetConfig") || member == QLatin1String("GetInstallFolder")) {
            return reply({kE_FAIL, QString()});
        }
        if (member == QLatin1String("GetDefVersion")) {
            return reply({kE_FAIL, 0u, QString()});
        }
        if (member == QLatin1String("GetDefFreshness")) {
            return reply({kE_FAIL, false});
        }
        if (member == QLatin1String("QueryState")) {
            return reply({kE_FAIL, 0});
        }
        return reply({kE_FAIL});
    }

    if (member == QLatin1String("GetConfig") && DocumentOf(name) != nullptr) {
        const auto fault = m_faults.documentFaults.find(name);
        if (fault != m_faults.documentFaults.end() && fault->second == QLatin1String("empty")) {
            return reply({kS_OK, QString()});
        }
        if (fault != m_faults.documentFaults.end() && fault->second == QLatin1String("malformed")) {
            return reply({kS_OK, QStringLiteral("<ServiceConfig SchemaVersion=\"4.0.0\"")});
        }
        const QString file = QString::fromLatin1(DocumentOf(name));
        if (!QFileInfo::exists(Path(file))) {
            return reply({kS_OK, DefaultDocument(name)});
        }
        if (name == QLatin1String(kObjService) && !CallerIsRoot(call)) {
            // A document that cannot be taken apart is not handed out whole.
            const std::optional<QString> document = WithoutPasswords(ReadText(file));
            return document ? reply({kS_OK, *document}) : reply({kE_FAIL, QString()});
        }
        return reply({kS_OK, ReadText(file)});
    }
    if (member == QLatin1String("SetConfig") && DocumentOf(name) != nullptr && args.size() == 1) {
        const QString text = args[0].toString();
        if (!WellFormed(text) || !WriteText(QString::fromLatin1(DocumentOf(name)), text)) {
            return reply({kE_INVALIDARG});
        }
        if (name == QLatin1String(kObjScanControl)) {
            Emit(object, "IKVScanControlEvents", "ScanControlConfigChangeCB", {});
        } else if (name == QLatin1String(kObjThreatDefinitions)) {
            Emit(object, "IKVThreatDefinitionsEvents", "ThreatDefinitionsConfigChangeCB", {});
        }
        return reply({kS_OK});
    }
    if (member == QLatin1String("QueryState") && name == QLatin1String(kObjService)) {
        return reply({kS_OK, args.value(0).toInt()});
    }
    if (member == QLatin1String("QueryState")) {
        return reply({kS_OK});
    }
    if (member == QLatin1String("GetInstallFolder")) {
        return reply({kS_OK, ReadText(QStringLiteral("InstallFolder")).trimmed()});
    }
    if (member == QLatin1String("Scan") && args.size() == 1) {
        StartScan();
        return reply({kS_OK});
    }
    if (member == QLatin1String("EnableAP")) {
        WriteText(QStringLiteral("APConfig.xml"), QStringLiteral("<APConfig Enabled=\"true\"/>\n"));
        return reply({kS_OK});
    }
    if (member == QLatin1String("GetDefVersion")) {
        const QString text = ReadText(QStringLiteral("DefVersion")).trimmed();
        const qsizetype space = text.indexOf(QLatin1Char(' '));
        const uint version = text.left(space < 0 ? text.size() : space).toUInt();
        const QString date = space < 0 ? args.value(0).toString() : text.mid(space + 1);
        return reply({kS_OK, version, date});
    }
    if (member == QLatin1String("GetDefFreshness")) {
        return reply({kS_OK, ReadText(QStringLiteral("DefFresh")).trimmed() == QLatin1String("1")});
    }
    if (member == QLatin1String("ApplyThreatUpdate") && args.size() == 1) {
        if (!QFileInfo(args[0].toString()).isFile()) {
            return reply({kE_INVALIDARG});
        }
        m_faults.preUpdateHeld = false;
        StartDefinitionUpdate();
        return reply({kS_OK});
    }
    if (member == QLatin1String("AnswerPreUpdate") && args.size() == 1) {
        m_faults.preUpdateHeld = args[0].toBool();
        return reply({kS_OK});
    }
    if (member == QLatin1String("FwResetToDefault") && args.size() == 2) {
        WriteText(QStringLiteral("FirewallConfig.xml"),
                  QStringLiteral("<FirewallConfig ResetToDefault=\"%1 %2\"/>\n")
                      .arg(args[0].toInt())
                      .arg(args[1].toInt()));
        return reply({kS_OK});
    }
    return bad();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const qsizetype state = arguments.indexOf(QStringLiteral("--state"));
    if (state < 0 || state + 1 >= arguments.size() || !QDir(arguments[state + 1]).exists()) {
        std::fprintf(stderr, "usage: %s --state DIR [--no-defaults]\n", argv[0]);
        return 2;
    }
    QDBusConnection connection = ConnectToSystemBus(QStringLiteral("product-service"));
    if (!connection.isConnected()) {
        std::fprintf(stderr, "product-service: no system bus: %s\n",
                     qPrintable(connection.lastError().message()));
        return 1;
    }
    CService service(connection, arguments[state + 1], arguments);
    if (!service.Start()) {
        return 1;
    }
    return app.exec();
}
