/*
 * Talks to the product service over the system D-Bus. CServerConnection opens a bus connection
 * under a name of its own and watches the owner of the service's name. Connect introspects each
 * object in kClasses and keeps one CServiceInterface handle per class, releasing them all when any
 * one fails. CServiceInterface sends blocking calls, and sends privileged methods through the
 * helper when the helper is required. SynchronizeConnectionState brings the connected flag into
 * line with the owner and with liveness, telling observers of a loss before any gain.
 * CServerConnectionInstance registers itself in a global, and the interface accessors read only
 * that global.
 */
#include "product/ServerConnection.h"

#include "helper/HelperClient.h"
#include "log/Log.h"
#include "product/PrivilegedMethods.h"
#include "product/ProductBus.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kSys = "InstallOmbra";
// One timeout for every blocking call made here, introspection and method calls alike.
constexpr int kCallTimeoutMs = 60000;

// The service classes in the order they are created and released.
struct ServiceClass {
    const char* object;
    const char* iface;
    // Both names are used only in trace log lines.
    const char* createdName;
    const char* releasedName;
};
// Entry positions must agree with ClassIndex below and with the m_handles slots.
constexpr ServiceClass kClasses[CServerConnection::kClassCount] = {
    {product::kObjService, "IKVService", "CLSID_KVService", "IKVService"},
    {product::kObjActiveProtection, "IKVActiveProtection", "CLSID_KVActiveProtection",
     "IKVActiveProtection"},
    {product::kObjScanControl, "IKVScanControl", "CLSID_KVScanControl", "IKVScanControl"},
    {product::kObjSoftwareUpdates, "IKVSoftwareUpdates", "CLSID_KVSoftwareUpdates",
     "IKVSoftwareUpdates"},
    {product::kObjThreatDefinitions, "IKVThreatDefinitions", "CLSID_KVThreatDefinitions",
     "IKVThreatDefinitions"},
    {product::kObjEmailAV, "IKVEmailAV", "CLSID_KVEmailAV", "IKVEmailAV"},
    {product::kObjFirewall, "IKVFirewall", "CLSID_KVFirewall", "IKVFirewall"},
    {product::kObjWebFilter, "IKVFirewallWebFilter", "CLSID_KVWebFilter", "IKVFirewallWebFilter"},
    {product::kObjHIPS, "IKVHIPS", "CLSID_KVHIPS", "IKVHIPS"},
};
// Names only the first seven kClasses positions; WebFilter and HIPS get handles in Connect but no
// accessor here.
enum ClassIndex {
    kService = 0,
    kActiveProtection,
    kScanControl,
    kSoftwareUpdates,
    kThreatDefinitions,
    kEmailAV,
    kFirewall,
};

// Set by each CServerConnectionInstance constructor, so the latest one wins; cleared only by the
// instance it points to.
CServerConnectionInstance* g_pCurrentInstance = nullptr;
// A distinct connection name for each CServerConnection, so that disconnectFromBus in one
// destructor removes only that object's own connection.
std::atomic<int> g_nextBusName{0};

// Creating a class: the object must exist in the service and offer its
// interface. The answer is a result code as the product numbers them.
int32_t CreateInstance(QDBusConnection& bus, const QString& owner, const ServiceClass& cls) {
    // Creation is only a check: the object is introspected and no method of it is called.
    QDBusMessage call = QDBusMessage::createMethodCall(
        owner, product::ObjectPath(cls.object),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // An error reply, a timeout or an empty answer all mean the object is absent.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return product::kREGDB_E_CLASSNOTREG;
    }
    const QString xml = reply.arguments().constFirst().toString();
    // The name is searched for inside double quotes, so a name that is only a prefix of another
    // one listed in the XML does not match.
    if (!xml.contains(QStringLiteral("\"%1\"").arg(product::InterfaceName(cls.iface)))) {
        return product::kE_NOINTERFACE;
    }
    return product::kS_OK;
}

// Uses the current instance, not any particular CServerConnection, and throws
// CServerConnectionException when none is registered.
CServiceInterfacePtr Accessor(int index, const char* context) {
    CServerConnectionInstance* instance = CServerConnectionInstance::Current();
    if (instance == nullptr) {
        LogMessage(LOG_LEVEL_ERROR, kSys, context, "Failed to get the ServerConnection instance.");
        throw CServerConnectionException();
    }
    return instance->Handle(index);
}

} // namespace

// ---- CServiceInterface ----

CServiceInterface::CServiceInterface(QDBusConnection bus, QString owner, const char* object,
                                     const char* iface)
    : m_bus(std::move(bus)), m_owner(std::move(owner)), m_path(product::ObjectPath(object)),
      m_interface(product::InterfaceName(iface)) {}

namespace {

// A method that only root may call, called by a process that is not root:
// its privileged helper calls it. The package of ApplyThreatUpdate goes
// along as an open file, which the helper copies for the service.
QVariantList CallThroughHelper(const QString& owner, const QString& path, const QString& iface,
                               const char* method, const QVariantList& arguments) {
    std::string why;
    // why receives the reason when no channel can be had; it goes into the thrown text.
    const auto channel = helper::Acquire(&why);
    if (!channel) {
        throw CServiceCallError("no administrator rights for " + iface.toStdString() + "." +
                                    method + ": " + why,
                                product::kE_FAIL);
    }
    std::vector<helper::CValue> values;
    for (const QVariant& argument : arguments) {
        // Only bool, uint and int keep their types; any other argument is sent as its toString
        // text.
        switch (argument.typeId()) {
        case QMetaType::Bool:
            values.push_back(helper::CValue::Bool(argument.toBool()));
            break;
        case QMetaType::UInt:
            values.push_back(helper::CValue::UInt32(argument.toUInt()));
            break;
        case QMetaType::Int:
            values.push_back(helper::CValue::Int32(argument.toInt()));
            break;
        default:
            values.push_back(helper::CValue::String(argument.toString().toStdString()));
            break;
        }
    }
    int fd = -1;
    // ApplyThreatUpdate's first argument is a file path: the helper gets an open descriptor rather
    // than the name.
    if (std::strcmp(method, "ApplyThreatUpdate") == 0 && !values.empty()) {
        // O_NOFOLLOW refuses a symbolic link as the final element, and O_NONBLOCK keeps the open
        // from waiting on a FIFO.
        fd = ::open(values.front().text.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            throw CServiceCallError("cannot open " + values.front().text + ": " +
                                        std::strerror(errno),
                                    product::kE_FAIL);
        }
    }
    const helper::CHelperClient::CCallResult result = channel->Call(
        owner.toStdString(), path.toStdString(), iface.toStdString(), method, values, fd);
    // Closed before the result is checked, so a failed call does not keep it open.
    if (fd >= 0) {
        ::close(fd);
    }
    if (!result.ok) {
        throw CServiceCallError(result.error, product::kE_FAIL);
    }
    // Maps the helper's four value types back onto the QVariant types the direct bus path would
    // have produced.
    QVariantList results;
    for (const helper::CValue& value : result.values) {
        switch (value.type) {
        case helper::CValue::Type::Int32:
            results.push_back(static_cast<int>(value.number));
            break;
        case helper::CValue::Type::UInt32:
            results.push_back(static_cast<uint>(value.number));
            break;
        case helper::CValue::Type::Bool:
            results.push_back(value.number != 0);
            break;
        case helper::CValue::Type::String:
            results.push_back(QString::fromStdString(value.text));
            break;
        }
    }
    return results;
}

} // namespace

QVariantList CServiceInterface::Call(const char* method, const QVariantList& arguments) const {
    // Both conditions are needed; any other call goes straight over this object's bus.
    if (helper::Required() && product::IsPrivilegedMethod(m_interface.toStdString(), method)) {
        return CallThroughHelper(m_owner, m_path, m_interface, method, arguments);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_owner, m_path, m_interface, QString::fromLatin1(method));
    call.setArguments(arguments);
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    // Error replies and timeouts both become CServiceCallError with kE_FAIL, carrying the D-Bus
    // error name and message.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw CServiceCallError(
            (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString(),
            product::kE_FAIL);
    }
    return reply.arguments();
}

int32_t CServiceInterface::CallForResult(const char* method, const QVariantList& arguments) const {
    const QVariantList results = Call(method, arguments);
    if (results.isEmpty()) {
        throw CServiceCallError("the answer carries no result", product::kE_FAIL);
    }
    // Only the first answer value counts; any further values are ignored.
    return results.constFirst().toInt();
}

// ---- CServerConnection ----

CServerConnection::CServerConnection()
    : m_busName(QStringLiteral("ombra-product-connection-%1").arg(g_nextBusName++)),
      m_bus(product::ConnectToSystemBus(m_busName)) {
    // No watcher is made when the bus could not be reached.
    if (m_bus.isConnected()) {
        // The service's presence is its name having an owner; a change of
        // owner (started, stopped, restarted) brings the state up to date
        // without waiting for the next use.
        m_pWatcher = new QDBusServiceWatcher(QString::fromLatin1(product::kServiceName), m_bus,
                                             QDBusServiceWatcher::WatchForOwnerChange);
        // The watcher is the context object, so the connection dies with it; the destructor
        // deletes it first, so the lambda cannot run on a destroyed object. false means a
        // reconnect is tried only when the service has an owner.
        QObject::connect(m_pWatcher, &QDBusServiceWatcher::serviceOwnerChanged, m_pWatcher,
                         [this](const QString&, const QString&, const QString&) {
                             SynchronizeConnectionState(false);
                         });
    }
}

CServerConnection::~CServerConnection() {
    // Deleting the watcher first stops owner-change callbacks during teardown.
    delete m_pWatcher;
    Disconnect();
    // The handles hold copies of m_bus, so they are released first; then this copy is dropped and
    // the named connection closed.
    m_bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(m_busName);
}

// An empty result means the service is treated as absent: no bus, no owner, or a failed query.
QString CServerConnection::CurrentOwner() {
    if (!m_bus.isConnected()) {
        return {};
    }
    const QDBusReply<QString> owner =
        m_bus.interface()->serviceOwner(QString::fromLatin1(product::kServiceName));
    return owner.isValid() ? owner.value() : QString();
}

bool CServerConnection::Connect() {
    constexpr const char* kCtx = "CServerConnection::Connect";
    // Starts from nothing, so a partly built set from an earlier run never survives.
    Disconnect();
    const QString owner = CurrentOwner();
    bool ok = true;
    for (int i = 0; i < kClassCount && ok; ++i) {
        m_handles[i].reset();
        // Without an owner the first class fails at once and the loop stops there.
        const int32_t hr = owner.isEmpty() ? product::kREGDB_E_CLASSNOTREG
                                           : CreateInstance(m_bus, owner, kClasses[i]);
        LogMessage(LOG_LEVEL_TRACE, kSys, kCtx, "CreateInstance(%s) returned 0x%08X",
                   kClasses[i].createdName, static_cast<uint32_t>(hr));
        // A negative code stops the loop; zero or any positive code creates the handle.
        if (hr < 0) {
            ok = false;
        } else {
            m_handles[i] = std::make_shared<CServiceInterface>(m_bus, owner, kClasses[i].object,
                                                               kClasses[i].iface);
        }
    }
    if (!ok) {
        Disconnect();
        return false;
    }
    // The remembered owner lets SynchronizeConnectionState see a service restart as a change of
    // owner.
    m_strOwner = owner;
    return true;
}

// Leaves m_bConnected alone; the synchronizing code sets it.
void CServerConnection::Disconnect() {
    for (int i = 0; i < kClassCount; ++i) {
        if (m_handles[i]) {
            m_handles[i].reset();
            LogMessage(LOG_LEVEL_TRACE, kSys, "CServerConnection::Disconnect", "Released %s",
                       kClasses[i].releasedName);
        }
    }
    m_strOwner.clear();
}

bool CServerConnection::IsAlive() const {
    const CServiceInterfacePtr& service = m_handles[kService];
    if (!service) {
        return false;
    }
    try {
        // Liveness is one QueryState call through the service handle; any exception, from the bus
        // or the helper, counts as not alive.
        return service->CallForResult("QueryState", {2}) == product::kS_OK;
    } catch (...) {
        return false;
    }
}

void CServerConnection::SynchronizeConnectionState(bool tryConnect) {
    constexpr const char* kCtx = "CServerConnection::SynchronizeOurConnectionState";
    const QString owner = CurrentOwner();
    const bool serviceExists = !owner.isEmpty();
    // For example, a restarted service has a new owner, so the old handles are dropped here even
    // if they would still answer.
    if (m_bConnected && (!serviceExists || owner != m_strOwner || !IsAlive())) {
        LogMessage(LOG_LEVEL_TRACE, kSys, kCtx,
                   "The connection to the KVAM service has failed.  Disconnect the smart "
                   "pointers and tell observers about the transition.");
        Disconnect();
        m_bConnected = false;
        // Observers hear the loss before any reconnection below, so that
        // what they hold from the old service is dropped first.
        Notify(false);
    }
    // Checked again: after the disconnect above the handles are gone, so a restarted service
    // reaches the reconnect below.
    if (!IsAlive()) {
        // With tryConnect false and no owner, the connection stays down without a connect attempt.
        if (tryConnect || serviceExists) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtx,
                       "The connection to the KVAM service is NOT alive, but the service is "
                       "alive.  Try to connect.");
            // Its result is not used; IsAlive below decides whether observers hear about a gain.
            Connect();
        }
        if (IsAlive()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtx,
                       "Our connection to the KVAM service is now alive.  Tell observers about "
                       "the transition.");
            m_bConnected = true;
            Notify(true);
        }
    }
}

void CServerConnection::Notify(bool connected) {
    // A copy: an observer may unsubscribe while it is told.
    const std::vector<IServerConnectionStateChange*> observers = m_observers;
    for (IServerConnectionStateChange* observer : observers) {
        observer->OnServerConnectionStateChange(connected);
    }
}

// Duplicates are allowed, and an observer added twice is told twice; false only when push_back
// throws.
bool CServerConnection::SubscribeStateChanges(IServerConnectionStateChange* observer) {
    try {
        m_observers.push_back(observer);
    } catch (...) {
        return false;
    }
    return true;
}

bool CServerConnection::UnsubscribeStateChanges(IServerConnectionStateChange* observer) {
    // Removes every copy of the observer; an unknown one is no error.
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer),
                      m_observers.end());
    return true;
}

// Like every accessor below, this ignores this object and returns the current instance's handle.
CServiceInterfacePtr CServerConnection::IKVServiceInterface() {
    return Accessor(kService, "CServerConnection::IKVServiceInterface");
}
CServiceInterfacePtr CServerConnection::IKVScanControlInterface() {
    return Accessor(kScanControl, "CServerConnection::IKVScanControlInterface");
}
CServiceInterfacePtr CServerConnection::IKVActiveProtectionInterface() {
    return Accessor(kActiveProtection, "CServerConnection::IKVActiveProtectionInterface");
}
CServiceInterfacePtr CServerConnection::IKVThreatDefinitionsInterface() {
    return Accessor(kThreatDefinitions, "CServerConnection::IKVThreatDefinitionsInterface");
}
CServiceInterfacePtr CServerConnection::IKVSoftwareUpdatesInterface() {
    return Accessor(kSoftwareUpdates, "CServerConnection::IKVSoftwareUpdatesInterface");
}
CServiceInterfacePtr CServerConnection::IKVEmailAVInterface() {
    return Accessor(kEmailAV, "CServerConnection::IKVEmailAVInterface");
}
CServiceInterfacePtr CServerConnection::IKVFirewallInterface() {
    return Accessor(kFirewall, "CServerConnection::IKVFirewallInterface");
}

// ---- CServerConnectionInstance ----

CServerConnectionInstance::CServerConnectionInstance() {
    // Reaching the bus plays the part of entering the service's apartment.
    const uint32_t hr = Bus().isConnected() ? 0u : static_cast<uint32_t>(product::kE_FAIL);
    LogMessage(LOG_LEVEL_TRACE, kSys, "CServerConnectionInstance::CServerConnectionInstance",
               "Connected to the system bus: returned hr=0x%08X.", hr);
    // The result is kept, but the synchronization below is attempted either way.
    m_bBusReached = hr == 0;
    // Registered before synchronizing, so accessors called by observers during the first
    // notification find this instance.
    g_pCurrentInstance = this;
    // true: a connect is attempted even when the service's name has no owner yet.
    SynchronizeConnectionState(true);
}

CServerConnectionInstance::~CServerConnectionInstance() {
    // Destroying an older instance after a newer one has registered leaves the newer one current.
    if (g_pCurrentInstance == this) {
        g_pCurrentInstance = nullptr;
    }
    Disconnect();
}

CServerConnectionInstance* CServerConnectionInstance::Current() {
    return g_pCurrentInstance;
}

// Gives a caller without a pointer to the instance a way to resynchronize; it only logs when no
// instance exists.
void CServerConnectionInstance::SynchronizeCurrent(bool tryConnect) {
    if (CServerConnectionInstance* instance = Current()) {
        instance->SynchronizeConnectionState(tryConnect);
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSys, "CServerConnection::SynchronizeConnectionState",
                   "Failed to get the ServerConnection instance.");
    }
}
