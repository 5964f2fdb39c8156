/*
 * Tests CServerConnection and the sink couplers against the running product service. Connecting
 * creates every class in a fixed order; one failure leaves every handle null; leaving scope
 * releases the created interfaces in the same order. Observers see the service stop and start, and
 * a coupler advises its sink again when the service returns, unless it was unadvised first.
 * Recording sinks collect scan and definition-update callbacks, so tests can wait for a final scan
 * state and check the order and count of events.
 */
#include "product/ClientUtils.h"
#include "product/ServerConnection.h"
#include "product/SinkCoupler.h"
#include "tests/product/ProductFixture.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

// The log context of the connection's sync step. The first connect logs two lines under it: the
// decision to connect, and the transition that is announced.
constexpr const char* kSync = "CServerConnection::SynchronizeOurConnectionState";

class RecordingObserver : public IServerConnectionStateChange {
public:
    // Records each transition in order: false when the service is lost, true when it is regained.
    void OnServerConnectionStateChange(bool connected) override { m_seen.push_back(connected); }
    std::vector<bool> m_seen;
};

class ScanSink : public CKVScanControlEventsSinkImpl {
public:
    // With m_bThrow set, the callback throws before recording anything. The failing-sink test
    // relies on the delegate logging and swallowing the exception.
    void ScanProgressStateCB(int32_t state, bool flag) override {
        if (m_bThrow) {
            throw std::runtime_error("sink failure");
        }
        m_states.push_back(state);
        m_flags.push_back(flag);
    }
    void ScanProgressDetailsCB_Ex(const std::vector<int32_t>& values,
                                  const std::string& item) override {
        // Only the number of values and the item are kept. A completed scan in these tests reports
        // 18 values for the item /usr/bin/env.
        m_nDetailsExValues = static_cast<int>(values.size());
        m_strItem = item;
    }
    void ScanControlConfigChangeCB() override { ++m_nConfigChanges; }
    // Counts the states that end a scan: 107 after a successful scan, 112 after one the service
    // was told to fail. Tests wait for exactly one.
    int Finals() const {
        int finals = 0;
        for (int32_t state : m_states) {
            finals += state == 107 || state == 112;
        }
        return finals;
    }
    std::vector<int32_t> m_states;
    std::vector<bool> m_flags;
    int m_nDetailsExValues = 0;
    std::string m_strItem;
    int m_nConfigChanges = 0;
    bool m_bThrow = false;
};

class DefsSink : public CKVThreatDefinitionsEventsSinkImpl {
public:
    // Keeps only status and current. The update test expects statuses 1, 1, 3 with current
    // counting 1, 2, 3.
    void ThreatDefMergeCB(int32_t, int32_t status, int32_t, int32_t current) override {
        m_statuses.push_back(status);
        m_currents.push_back(current);
    }
    void ThreatDefinitionsPreUpdateCB(bool*) override { ++m_nPreUpdates; }
    std::vector<int32_t> m_statuses;
    std::vector<int32_t> m_currents;
    int m_nPreUpdates = 0;
};

// A connection whose state changes an observer records, and a scan sink
// advised through its coupler, as a page holds them.
struct WatchedScan {
    // Subscribes the observer and advises the sink at construction. Members are destroyed in
    // reverse order, so the coupler goes before its sink, and the connection goes last.
    WatchedScan() {
        connection.SubscribeStateChanges(&observer);
        coupler.Advise(&sink);
    }
    CServerConnectionInstance connection;
    RecordingObserver observer;
    ScanSink sink;
    CScanControlSinkCoupler coupler;
};

using ConnectionTest = ProductServiceTest;

// Expected Connect log lines: one per class name, each with the same result code.
std::vector<std::string> CreatedLines(const std::vector<std::string>& names, const char* code) {
    std::vector<std::string> lines;
    for (const auto& name : names) {
        lines.push_back("CreateInstance(" + name + ") returned " + code);
    }
    return lines;
}

// The order in which Connect creates the classes. The failing-class test treats the first six as
// successes, so KVFirewall must stay seventh.
const std::vector<std::string> kClassNames{
    "CLSID_KVService",         "CLSID_KVActiveProtection",  "CLSID_KVScanControl",
    "CLSID_KVSoftwareUpdates", "CLSID_KVThreatDefinitions", "CLSID_KVEmailAV",
    "CLSID_KVFirewall",        "CLSID_KVWebFilter",         "CLSID_KVHIPS"};
// Release lines in creation order. The web filter's interface name differs from its class name, so
// these are listed on their own.
const std::vector<std::string> kReleasedLines{
    "Released IKVService",         "Released IKVActiveProtection",  "Released IKVScanControl",
    "Released IKVSoftwareUpdates", "Released IKVThreatDefinitions", "Released IKVEmailAV",
    "Released IKVFirewall",        "Released IKVFirewallWebFilter", "Released IKVHIPS"};

TEST_F(ConnectionTest, ConnectsToEveryClassAndReleasesThemInOrder) {
    StartService();
    {
        CServerConnectionInstance connection;
        // Current() points at the live instance only while it is in scope, and reads null after it
        // is destroyed.
        EXPECT_EQ(CServerConnectionInstance::Current(), &connection);
        EXPECT_TRUE(connection.IsConnected());
        for (int i = 0; i < CServerConnection::kClassCount; ++i) {
            EXPECT_NE(connection.Handle(i), nullptr) << i;
        }
        EXPECT_EQ(Messages("CServerConnection::Connect"), CreatedLines(kClassNames, "0x00000000"));
        // The first sync finds the service alive but no connection, connects, and only then tells
        // observers.
        EXPECT_EQ(Messages(kSync),
                  (std::vector<std::string>{
                      "The connection to the KVAM service is NOT alive, but the service is alive.  "
                      "Try to connect.",
                      "Our connection to the KVAM service is now alive.  Tell observers about the "
                      "transition."}));
    }
    EXPECT_EQ(CServerConnectionInstance::Current(), nullptr);
    EXPECT_EQ(Messages("CServerConnection::Disconnect"), kReleasedLines);
}

// With no service, a sync neither connects nor notifies nor logs. Because an instance exists,
// accessors return null instead of throwing.
TEST_F(ConnectionTest, SynchronisingWithTheServiceStoppedDoesNothing) {
    CServerConnectionInstance connection;
    EXPECT_FALSE(connection.IsConnected());
    RecordingObserver observer;
    connection.SubscribeStateChanges(&observer);
    const size_t before = Log().size();

    connection.SynchronizeConnectionState(false);

    EXPECT_FALSE(connection.IsConnected());
    EXPECT_TRUE(observer.m_seen.empty());
    EXPECT_EQ(Log().size(), before) << "nothing is tried and nothing is logged";
    EXPECT_EQ(CServerConnection::IKVServiceInterface(), nullptr);
}

// Failing KVFirewall stops Connect after six successes. The six interfaces already created are
// released in order, and every handle reads null.
TEST_F(ConnectionTest, OneClassFailingLeavesEveryHandleNull) {
    StartService();
    Command("FailClass", {QStringLiteral("KVFirewall")});
    CServerConnectionInstance connection;

    EXPECT_FALSE(connection.IsConnected());
    for (int i = 0; i < CServerConnection::kClassCount; ++i) {
        EXPECT_EQ(connection.Handle(i), nullptr) << i;
    }
    std::vector<std::string> expected = CreatedLines(
        std::vector<std::string>(kClassNames.begin(), kClassNames.begin() + 6), "0x00000000");
    expected.push_back("CreateInstance(CLSID_KVFirewall) returned 0x80040154");
    EXPECT_EQ(Messages("CServerConnection::Connect"), expected);
    EXPECT_EQ(Messages("CServerConnection::Disconnect"),
              std::vector<std::string>(kReleasedLines.begin(), kReleasedLines.begin() + 6));
}

TEST_F(ConnectionTest, AccessorsWithoutAnInstanceLogAndThrow) {
    // Without an instance, an accessor logs under its own context and throws.
    EXPECT_THROW(CServerConnection::IKVEmailAVInterface(), CServerConnectionException);
    EXPECT_EQ(Messages("CServerConnection::IKVEmailAVInterface"),
              std::vector<std::string>{"Failed to get the ServerConnection instance."});
}

// After Stop the observer sees false, and the coupler is no longer advised. When the service
// starts again the observer sees true, and the same coupler advises again, so events from the new
// service reach the sink advised earlier.
TEST_F(ConnectionTest, ServiceStoppedAndStartedAgainIsFollowedAndCouplersAdviseAgain) {
    StartService();
    WatchedScan watched;
    // References to the four members, in declaration order.
    auto& [connection, observer, sink, coupler] = watched;
    ASSERT_TRUE(coupler.IsAdvised());

    Command("Stop");
    ASSERT_TRUE(WaitFor([&] { return !observer.m_seen.empty(); }));
    EXPECT_EQ(observer.m_seen, std::vector<bool>{false});
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_FALSE(coupler.IsAdvised());
    EXPECT_EQ(CServerConnection::IKVScanControlInterface(), nullptr);

    StartService();
    ASSERT_TRUE(WaitFor([&] { return observer.m_seen.size() == 2; }));
    EXPECT_EQ(observer.m_seen, (std::vector<bool>{false, true}));
    EXPECT_TRUE(coupler.IsAdvised());

    // The events of the new service reach the sink that was advised before.
    ASSERT_TRUE(ClientUtils::StartScan());
    ASSERT_TRUE(WaitFor([&] { return sink.Finals() == 1; }));
    EXPECT_EQ(sink.m_states.back(), 107);
    EXPECT_TRUE(sink.m_flags.back());
    EXPECT_EQ(sink.m_nDetailsExValues, 18);
    EXPECT_EQ(sink.m_strItem, "/usr/bin/env");
}

TEST_F(ConnectionTest, RestartedServiceGivesFalseThenTrue) {
    StartService();
    WatchedScan watched;
    auto& [connection, observer, sink, coupler] = watched;
    ASSERT_TRUE(coupler.IsAdvised());

    // Restart gives the same false-then-true pair as a stop followed by a start, and the
    // connection ends up connected.
    Command("Restart");
    WaitReady();
    ASSERT_TRUE(WaitFor([&] { return observer.m_seen.size() >= 2; }));
    EXPECT_EQ(observer.m_seen, (std::vector<bool>{false, true}));
    EXPECT_TRUE(connection.IsConnected());

    ASSERT_TRUE(ClientUtils::StartScan());
    ASSERT_TRUE(WaitFor([&] { return sink.Finals() == 1; }));
    // Nothing still listens to the old service: every event came once.
    EXPECT_EQ(std::count(sink.m_states.begin(), sink.m_states.end(), 1), 1);
}

// A sink the page let go of gets nothing from a service that comes back: a
// late report would move a page that no longer waits for it.
class ConnectionMendsTest : public ConnectionTest {};

TEST_F(ConnectionMendsTest, AnUnadvisedSinkStaysUnadvisedWhenTheServiceComesBack) {
    StartService();
    WatchedScan watched;
    auto& [connection, observer, sink, coupler] = watched;
    ASSERT_TRUE(coupler.IsAdvised());
    // Unadvising before the service goes away marks the sink as released. When the service
    // returns, the coupler must not advise it again.
    coupler.Unadvise();

    Command("Stop");
    ASSERT_TRUE(WaitFor([&] { return !observer.m_seen.empty(); }));
    StartService();
    ASSERT_TRUE(WaitFor([&] { return observer.m_seen.size() == 2; }));
    EXPECT_FALSE(coupler.IsAdvised());

    // A second sink's scan runs to its end; the first hears nothing of it.
    ScanSink other;
    CScanControlSinkCoupler otherCoupler;
    ASSERT_TRUE(otherCoupler.Advise(&other));
    ASSERT_TRUE(ClientUtils::StartScan());
    ASSERT_TRUE(WaitFor([&] { return other.Finals() == 1; }));
    EXPECT_TRUE(sink.m_states.empty());
}

// A second Advise of the same sink subscribes to connection state only once. A scan then delivers
// states 1, 3 and 107 once each, and the destructor unsubscribes once.
TEST_F(ConnectionTest, AdvisingTwiceSubscribesOnceAndDeliversOnce) {
    StartService();
    CServerConnectionInstance connection;
    ScanSink sink;
    {
        CScanControlSinkCoupler coupler;
        ASSERT_TRUE(coupler.Advise(&sink));
        ASSERT_TRUE(coupler.Advise(&sink));
        const std::string ctx =
            std::string(CKVScanControlEventsSinkDelegate::kCouplerName) + "::Advise";
        EXPECT_EQ(Count(ctx, "Successfully subscribed to ServerConnection state changes."), 1);

        ASSERT_TRUE(ClientUtils::StartScan());
        ASSERT_TRUE(WaitFor([&] { return sink.Finals() == 1; }));
        EXPECT_EQ(sink.m_states, (std::vector<int32_t>{1, 3, 107}));

        EXPECT_TRUE(coupler.Unadvise());
        // After one Unadvise nothing is attached, so a second call reports false.
        EXPECT_FALSE(coupler.Unadvise()) << "nothing left to detach";
    }
    const std::string dtor =
        std::string(CKVScanControlEventsSinkDelegate::kCouplerName) + "::~TGenericSinkCoupler";
    EXPECT_EQ(Count(dtor, "Successfully unsubscribed from ServerConnection state changes."), 1);
}

// Without an instance, Advise fails at subscription and logs three lines across two contexts. With
// an instance but no service, it logs that it will not advise, and fails.
TEST_F(ConnectionTest, AdviseWithoutServiceOrInstanceFails) {
    const std::string ctx =
        std::string(CKVThreatDefinitionsEventsSinkDelegate::kCouplerName) + "::Advise";
    DefsSink sink;
    {
        // Scoped, so its destructor runs before the log counts are taken.
        CThreatDefinitionsSinkCoupler coupler;
        EXPECT_FALSE(coupler.Advise(&sink));
    }
    EXPECT_EQ(Count("CServerConnection::SubscribeStateChanges",
                    "Failed to get the ServerConnection instance."),
              1);
    EXPECT_EQ(Count(ctx, "Failed to subscribe to ServerConnection state changes."), 1);
    EXPECT_EQ(Count(ctx, "Caught an exception while trying to advise the source of our sink."), 1);

    CServerConnectionInstance connection;
    CThreatDefinitionsSinkCoupler coupler;
    EXPECT_FALSE(coupler.Advise(&sink));
    EXPECT_EQ(Count(ctx, "There is no connection to the KVAM service.  Not advising."), 1);
}

TEST_F(ConnectionTest, DefinitionUpdateEventsReachTheSinkInOrder) {
    StartService();
    // The version is set to 41, so applying the package should raise it to 42, which is checked at
    // the end.
    WriteState("DefVersion", "41 2026-01-01");
    const std::string package = (m_sandbox.Root() / "defs.zip").string();
    WriteFile(package, "definitions");
    CServerConnectionInstance connection;
    DefsSink sink;
    CThreatDefinitionsSinkCoupler coupler;
    ASSERT_TRUE(coupler.Advise(&sink));

    ASSERT_TRUE(ClientUtils::ApplyThreatUpdate(package.c_str()));
    // Status 3 is the last merge status in this run, so waiting for it means the update finished.
    ASSERT_TRUE(WaitFor([&] { return !sink.m_statuses.empty() && sink.m_statuses.back() == 3; }));
    EXPECT_EQ(sink.m_nPreUpdates, 1);
    EXPECT_EQ(sink.m_statuses, (std::vector<int32_t>{1, 1, 3}));
    EXPECT_EQ(sink.m_currents, (std::vector<int32_t>{1, 2, 3}));
    std::string version, date;
    ASSERT_TRUE(ClientUtils::GetLocalDefVersion(version, date));
    EXPECT_EQ(version, "42");
}

// Every ScanProgressStateCB throws, yet the delegate logs each throw and keeps delivering. The
// three logged throws match the three states of a scan, 1, 3 and 107, and the config-change
// callback still arrives.
TEST_F(ConnectionTest, AFailingSinkIsLoggedAndLaterEventsStillArrive) {
    StartService();
    CServerConnectionInstance connection;
    ScanSink sink;
    sink.m_bThrow = true;
    CScanControlSinkCoupler coupler;
    ASSERT_TRUE(coupler.Advise(&sink));

    KvXmlScanConfig::CScanConfig config;
    // Expected to produce the single config-change callback counted at the end.
    ASSERT_TRUE(ClientUtils::SetScanProperties(config));
    ASSERT_TRUE(ClientUtils::StartScan());
    ASSERT_TRUE(WaitFor([&] {
        return Count("CKVScanControlEventsSinkDelegate::raw_ScanProgressStateCB",
                     "Caught an exception in the sink.") == 3;
    }));
    EXPECT_EQ(sink.m_nConfigChanges, 1);
}

TEST_F(ConnectionTest, AScanThatFailsEndsInAFailedState) {
    StartService();
    // Makes the next scan fail, so the final state must be 112 rather than 107.
    Command("SetScanFails", {true});
    CServerConnectionInstance connection;
    ScanSink sink;
    CScanControlSinkCoupler coupler;
    ASSERT_TRUE(coupler.Advise(&sink));
    ASSERT_TRUE(ClientUtils::StartScan());
    ASSERT_TRUE(WaitFor([&] { return sink.Finals() == 1; }));
    EXPECT_EQ(sink.m_states.back(), 112);
}

} // namespace
} // namespace ombra::test
