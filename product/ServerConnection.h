#pragma once

// The connection to the installed product's service on the system bus. One
// CServerConnection holds a handle per service class, checks that the
// service still answers before every use, reconnects when the service has
// (re)started, and tells its observers when the state flips. Everything runs
// on the thread that created it (the GUI thread); the service's events are
// delivered there through the event loop.

#include <QDBusConnection>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QDBusServiceWatcher;

// A bus call that did not get an answer (the service is gone, the caller is
// refused) or that answered with a failure where a result was needed.
class CServiceCallError : public std::runtime_error {
public:
    CServiceCallError(const std::string& what, int32_t hr) : std::runtime_error(what), m_hr(hr) {}
    int32_t Result() const { return m_hr; }

private:
    int32_t m_hr;
};

// Thrown by the interface accessors when no connection instance exists.
class CServerConnectionException : public std::runtime_error {
public:
    CServerConnectionException() : std::runtime_error("no ServerConnection instance") {}
};

// One interface of one object of the service, bound to the bus connection
// that owned the service's name when it was created: after the service
// restarts, calls through an old handle fail instead of reaching the new
// process.
class CServiceInterface {
public:
    CServiceInterface(QDBusConnection bus, QString owner, const char* object, const char* iface);

    // Calls a method and returns its results; throws CServiceCallError when
    // the bus gives an error instead of an answer.
    QVariantList Call(const char* method, const QVariantList& arguments = {}) const;
    // Calls a method whose first result is the product's result code.
    int32_t CallForResult(const char* method, const QVariantList& arguments = {}) const;

    QDBusConnection& Bus() { return m_bus; }
    const QString& Owner() const { return m_owner; }
    const QString& Path() const { return m_path; }

private:
    mutable QDBusConnection m_bus;
    QString m_owner;
    QString m_path;
    QString m_interface;
};
using CServiceInterfacePtr = std::shared_ptr<CServiceInterface>;

class IServerConnectionStateChange {
public:
    virtual ~IServerConnectionStateChange() = default;
    virtual void OnServerConnectionStateChange(bool connected) = 0;
};

class CServerConnection {
public:
    CServerConnection();
    virtual ~CServerConnection();
    CServerConnection(const CServerConnection&) = delete;
    CServerConnection& operator=(const CServerConnection&) = delete;

    // Creates a handle for every service class, in table order; false (and
    // nothing held) when one of them cannot be created.
    bool Connect();
    // Drops every handle.
    void Disconnect();
    // Brings the connected flag in line with the service: disconnects when
    // the service went away or stopped answering, connects when it is there
    // (always tried when tryConnect), and tells the observers of a change.
    void SynchronizeConnectionState(bool tryConnect);
    bool SubscribeStateChanges(IServerConnectionStateChange* observer);
    bool UnsubscribeStateChanges(IServerConnectionStateChange* observer);

    bool IsConnected() const { return m_bConnected; }
    // The service answers QueryState with exactly S_OK.
    bool IsAlive() const;

    // The handles of the current instance; each logs and throws
    // CServerConnectionException when there is no instance. A handle is null
    // while disconnected.
    static CServiceInterfacePtr IKVServiceInterface();
    static CServiceInterfacePtr IKVScanControlInterface();
    static CServiceInterfacePtr IKVActiveProtectionInterface();
    static CServiceInterfacePtr IKVThreatDefinitionsInterface();
    static CServiceInterfacePtr IKVSoftwareUpdatesInterface();
    static CServiceInterfacePtr IKVEmailAVInterface();
    static CServiceInterfacePtr IKVFirewallInterface();

    // The number of service classes, and the handle of one by table index.
    static constexpr int kClassCount = 9;
    const CServiceInterfacePtr& Handle(int index) const { return m_handles[index]; }

protected:
    QDBusConnection& Bus() { return m_bus; }

private:
    // The unique bus name owning the service's name now; empty when the
    // service is not running.
    QString CurrentOwner();
    void Notify(bool connected);

    QString m_busName;
    QDBusConnection m_bus;
    QDBusServiceWatcher* m_pWatcher = nullptr;
    bool m_bConnected = false;
    std::vector<IServerConnectionStateChange*> m_observers;
    CServiceInterfacePtr m_handles[kClassCount];
    // The owner the handles were made for.
    QString m_strOwner;
};

// The connection the running program uses, reachable process-wide while it
// exists. Creating one connects when the service is there.
class CServerConnectionInstance : public CServerConnection {
public:
    CServerConnectionInstance();
    ~CServerConnectionInstance() override;

    static CServerConnectionInstance* Current();
    // Brings the current instance in line with the service; without an
    // instance only logs that there is none.
    static void SynchronizeCurrent(bool tryConnect);

private:
    bool m_bBusReached = false;
};
