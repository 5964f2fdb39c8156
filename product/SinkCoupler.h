#pragma once

// Attaches an event sink of the caller to one of the service's event
// interfaces, and attaches it again after the connection was lost and made
// anew. The delegate is the object that receives the service's signals and
// hands them to the sink; it never lets the sink's failures escape.

#include "log/Log.h"
#include "product/ProductBus.h"
#include "product/ServerConnection.h"

#include <QDBusMessage>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <string>
#include <vector>

// What the progress page implements to follow a scan.
class IKVScanControlEventsSinkImpl {
public:
    virtual ~IKVScanControlEventsSinkImpl() = default;
    virtual void ScanProgressStateCB(int32_t state, bool flag) = 0;
    virtual void ScanProgressDetailsCB(const std::vector<int32_t>& values,
                                       const std::string& item) = 0;
    virtual void ScanProgressDetailsCB_Ex(const std::vector<int32_t>& values,
                                          const std::string& item) = 0;
    virtual void CleanerProgressCB(const std::vector<int32_t>& values, const std::string& item) = 0;
    virtual void ScanControlConfigChangeCB() = 0;
};

// What the progress page implements to follow a definitions update.
class IKVThreatDefinitionsEventsSinkImpl {
public:
    virtual ~IKVThreatDefinitionsEventsSinkImpl() = default;
    virtual void ThreatDefMergeCB(int32_t a, int32_t status, int32_t total, int32_t current) = 0;
    virtual void ThreatDefinitionsConfigChangeCB() = 0;
    // Sets holdBack to hold the update back.
    virtual void ThreatDefinitionsPreUpdateCB(bool* holdBack) = 0;
};

// Sinks that ignore every event; a page overrides the ones it follows.
class CKVScanControlEventsSinkImpl : public IKVScanControlEventsSinkImpl {
public:
    void ScanProgressStateCB(int32_t, bool) override {}
    void ScanProgressDetailsCB(const std::vector<int32_t>&, const std::string&) override {}
    void ScanProgressDetailsCB_Ex(const std::vector<int32_t>&, const std::string&) override {}
    void CleanerProgressCB(const std::vector<int32_t>&, const std::string&) override {}
    void ScanControlConfigChangeCB() override {}
};
class CKVThreatDefinitionsEventsSinkImpl : public IKVThreatDefinitionsEventsSinkImpl {
public:
    void ThreatDefMergeCB(int32_t, int32_t, int32_t, int32_t) override {}
    void ThreatDefinitionsConfigChangeCB() override {}
    void ThreatDefinitionsPreUpdateCB(bool*) override {}
};

// The receiving end of the scan events.
class CKVScanControlEventsSinkDelegate : public QObject {
    Q_OBJECT
public:
    using Sink = IKVScanControlEventsSinkImpl;
    static constexpr const char* kEventInterface = "IKVScanControlEvents";
    static constexpr const char* kCouplerName =
        "TGenericSinkCoupler<IKVScanControl,_IKVScanControlEvents,"
        "CKVScanControlEventsSinkDelegate,IKVScanControlEventsSinkImpl>";
    static const std::vector<const char*>& Events();
    static CServiceInterfacePtr Source() { return CServerConnection::IKVScanControlInterface(); }

    void SetSink(Sink* sink) { m_pSink = sink; }
    void SetSource(CServiceInterfacePtr) {}

public slots:
    void OnSignal(const QDBusMessage& message);

private:
    Sink* m_pSink = nullptr;
};

// The receiving end of the definitions events. It answers the service's
// question before an update through the source it was advised on.
class CKVThreatDefinitionsEventsSinkDelegate : public QObject {
    Q_OBJECT
public:
    using Sink = IKVThreatDefinitionsEventsSinkImpl;
    static constexpr const char* kEventInterface = "IKVThreatDefinitionsEvents";
    static constexpr const char* kCouplerName =
        "TGenericSinkCoupler<IKVThreatDefinitions,_IKVThreatDefinitionsEvents,"
        "CKVThreatDefinitionsEventsSinkDelegate,IKVThreatDefinitionsEventsSinkImpl>";
    static const std::vector<const char*>& Events();
    static CServiceInterfacePtr Source() {
        return CServerConnection::IKVThreatDefinitionsInterface();
    }

    void SetSink(Sink* sink) { m_pSink = sink; }
    void SetSource(CServiceInterfacePtr source) { m_pSource = std::move(source); }

    // The answer to the service's question before an update: E_POINTER
    // without a place for it, else S_OK with holdBack true only when the
    // sink said so.
    int32_t ThreatDefinitionsPreUpdateCB(bool* holdBack);

public slots:
    void OnSignal(const QDBusMessage& message);

private:
    Sink* m_pSink = nullptr;
    CServiceInterfacePtr m_pSource;
};

template <class TDelegate>
class TGenericSinkCoupler : public IServerConnectionStateChange {
public:
    using Sink = typename TDelegate::Sink;

    TGenericSinkCoupler() = default;
    TGenericSinkCoupler(const TGenericSinkCoupler&) = delete;
    TGenericSinkCoupler& operator=(const TGenericSinkCoupler&) = delete;

    ~TGenericSinkCoupler() override {
        Unadvise();
        CServerConnectionInstance* instance = CServerConnectionInstance::Current();
        if (instance == nullptr) {
            LogMessage(LOG_LEVEL_ERROR, kSys, "CServerConnection::UnsubscribeStateChanges",
                       "Failed to get the ServerConnection instance.");
        }
        if (instance != nullptr && instance->UnsubscribeStateChanges(this)) {
            LogMessage(LOG_LEVEL_TRACE, kSys, Context("::~TGenericSinkCoupler").c_str(),
                       "Successfully unsubscribed from ServerConnection state changes.");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, Context("::~TGenericSinkCoupler").c_str(),
                       "Failed to unsubscribe from ServerConnection state changes.");
        }
    }

    // Attaches the sink (or, with none, the one attached before) to the
    // service's events; false when there is no connection or the bus
    // refuses the subscription.
    bool Advise(Sink* sink) {
        const std::string ctx = Context("::Advise");
        bool result = false;
        try {
            if (sink != nullptr && m_pSink == nullptr) {
                CServerConnectionInstance* instance = CServerConnectionInstance::Current();
                if (instance == nullptr) {
                    LogMessage(LOG_LEVEL_ERROR, kSys, "CServerConnection::SubscribeStateChanges",
                               "Failed to get the ServerConnection instance.");
                    LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                               "Failed to subscribe to ServerConnection state changes.");
                } else if (instance->SubscribeStateChanges(this)) {
                    LogMessage(LOG_LEVEL_VERBOSE, kSys, ctx.c_str(),
                               "Successfully subscribed to ServerConnection state changes.");
                } else {
                    LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                               "Failed to subscribe to ServerConnection state changes.");
                }
                m_pSink = sink;
            }
            if (m_pSink == nullptr) {
                // Unadvised: nobody wants the events any more.
                return false;
            }
            CServiceInterfacePtr source = TDelegate::Source();
            if (!source) {
                LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                           "There is no connection to the KVAM service.  Not advising.");
                return false;
            }
            // Advising again replaces the earlier subscription rather than
            // adding a second one.
            DropSubscription();
            auto* delegate = new TDelegate();
            if (!Subscribe(*source, delegate, true)) {
                LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                           "AtlAdvise() failed and returned 0x%08X",
                           static_cast<uint32_t>(product::kE_FAIL));
                Subscribe(*source, delegate, false);
                delete delegate;
                return false;
            }
            m_pDelegate = delegate;
            m_pSource = source;
            m_nCookie = ++s_nNextCookie;
            delegate->SetSource(source);
            delegate->SetSink(m_pSink);
            result = true;
        } catch (...) {
            LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                       "Caught an exception while trying to advise the source of our sink.");
            result = false;
        }
        return result;
    }

    // Detaches from the service's events and forgets the sink, so that a
    // reconnection advises nothing; true only when an attached source was
    // detached without error.
    bool Unadvise() {
        m_pSink = nullptr;
        return Detach();
    }

    void OnServerConnectionStateChange(bool connected) override {
        if (connected) {
            Advise(nullptr);
        } else {
            // The service that sent our events is gone: forget its
            // subscription and the source with it, and keep the sink for the
            // service that comes back.
            DropSubscription();
            Detach();
        }
    }

    bool IsAdvised() const { return m_pSource != nullptr; }
    uint32_t Cookie() const { return m_nCookie; }

private:
    // Detaches from the service's events, keeping the sink.
    bool Detach() {
        const std::string ctx = Context("::Unadvise");
        bool result = false;
        if (m_pDelegate) {
            m_pDelegate->SetSink(nullptr);
        }
        if (m_pSource) {
            result = true;
            try {
                if (!Subscribe(*m_pSource, m_pDelegate.data(), false)) {
                    LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                               "AtlUnadvise(sink delegate class) failed and returned 0x%08X",
                               static_cast<uint32_t>(product::kE_FAIL));
                    result = false;
                }
            } catch (...) {
                LogMessage(LOG_LEVEL_ERROR, kSys, ctx.c_str(),
                           "Caught an exception while trying to unadvise our sink from the "
                           "source.");
                result = false;
            }
            m_pSource.reset();
        }
        m_nCookie = 0;
        ReleaseDelegate();
        return result;
    }

    static constexpr const char* kSys = "InstallOmbra";
    static std::string Context(const char* method) {
        return std::string(TDelegate::kCouplerName) + method;
    }

    // Connects (or disconnects) the delegate to every signal of the event
    // interface that the source's service sends; false when one fails.
    static bool Subscribe(CServiceInterface& source, TDelegate* delegate, bool connect) {
        if (delegate == nullptr) {
            return false;
        }
        bool ok = true;
        for (const char* event : TDelegate::Events()) {
            const QString iface = product::InterfaceName(TDelegate::kEventInterface);
            const QString name = QString::fromLatin1(event);
            const bool done =
                connect ? source.Bus().connect(source.Owner(), source.Path(), iface, name, delegate,
                                               SLOT(OnSignal(QDBusMessage)))
                        : source.Bus().disconnect(source.Owner(), source.Path(), iface, name,
                                                  delegate, SLOT(OnSignal(QDBusMessage)));
            ok = ok && done;
        }
        return ok;
    }

    void DropSubscription() {
        if (m_pSource && m_pDelegate) {
            Subscribe(*m_pSource, m_pDelegate.data(), false);
        }
        m_pSource.reset();
        ReleaseDelegate();
    }

    void ReleaseDelegate() {
        if (m_pDelegate) {
            m_pDelegate->SetSink(nullptr);
            m_pDelegate->SetSource(nullptr);
            // It may be the one delivering the event that led here.
            m_pDelegate->deleteLater();
        }
        m_pDelegate.clear();
    }

    QPointer<TDelegate> m_pDelegate;
    CServiceInterfacePtr m_pSource;
    Sink* m_pSink = nullptr;
    uint32_t m_nCookie = 0;
    static inline uint32_t s_nNextCookie = 0;
};

using CScanControlSinkCoupler = TGenericSinkCoupler<CKVScanControlEventsSinkDelegate>;
using CThreatDefinitionsSinkCoupler = TGenericSinkCoupler<CKVThreatDefinitionsEventsSinkDelegate>;
