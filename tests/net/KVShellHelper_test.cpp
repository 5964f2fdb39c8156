/*
 * Tests CKVShellHelper against route tables and log files the tests write themselves. RouteFlags
 * reads the IPv4 and IPv6 route tables named in a KVConnectivitySettings and reports which
 * families have a usable default route. IsInternetAccessible combines that route check with an
 * attempt to reach a URL, and logs each step. The fixture gives every test a fresh logger in the
 * sandbox, so each test reads only its own log lines. Routes rewrites the same two table files on
 * each call, so a test can pass a new pair of tables to every call.
 */
#include "net/KVShellHelper.h"

#include "log/Log.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyFixture.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// Column header of the IPv4 table, which Routes puts in front of every IPv4 table so the cases
// give data rows only; the IPv6 table has no header.
constexpr char kIpv4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// A LAN route of 192.168.1.0/24 on eth0, no default route.
constexpr char kIpv4Lan[] = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
// The default route through 192.168.1.1.
constexpr char kIpv4Default[] = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
// A default route that rejects (an unreachable route).
constexpr char kIpv4Reject[] = "eth0\t00000000\t00000000\t0201\t0\t0\t100\t00000000\t0\t0\t0\n";
// The unreachable IPv6 default route the kernel keeps on the loopback interface.
constexpr char kIpv6LoopbackReject[] = "00000000000000000000000000000000 00 "
                                       "00000000000000000000000000000000 00 "
                                       "00000000000000000000000000000000 ffffffff 00000001 "
                                       "00000000 00200200       lo\n";
// An IPv6 default route on eth0 with a gateway; after the loopback reject row it is what gives the
// "IPv6 default" case its flag.
constexpr char kIpv6Default[] = "00000000000000000000000000000000 00 "
                                "00000000000000000000000000000000 00 "
                                "fe800000000000000000000000000001 00000400 00000001 "
                                "00000000 00450003     eth0\n";
// An IPv6 route with a prefix, so not a default route; with the loopback reject row it gives the
// "LAN only" case no IPv6 flag.
constexpr char kIpv6Link[] = "fe800000000000000000000000000000 40 "
                             "00000000000000000000000000000000 00 "
                             "00000000000000000000000000000000 00000100 00000001 "
                             "00000000 00000001     eth0\n";

class ShellHelperTest : public SandboxTest {
protected:
    ShellHelperTest() {
        // Verbose threshold, so the steps IsInternetAccessible logs are written and the tests can
        // look for them by text.
        CClientLogger::CreateAndConfigure(m_sandbox.StateHome(), "InstallOmbra");
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }
    // Destroying the logger here lets the next test's constructor create a fresh log rather than
    // append to this one.
    ~ShellHelperTest() override { CClientLogger::Destroy(); }

    // Route tables of the test's choosing.
    KVConnectivitySettings Routes(const std::string& ipv4, const std::string& ipv6) {
        // Both paths are the same on every call, so each call overwrites the tables that an
        // earlier returned settings also points to.
        KVConnectivitySettings settings;
        settings.ipv4RouteTable = (m_sandbox.Tmp() / "route").string();
        settings.ipv6RouteTable = (m_sandbox.Tmp() / "ipv6_route").string();
        // An empty ipv4 argument still writes the header, so "no routes" checks a header-only
        // table, while the IPv6 file is simply left empty.
        WriteFile(settings.ipv4RouteTable, kIpv4Header + ipv4);
        WriteFile(settings.ipv6RouteTable, ipv6);
        return settings;
    }

    // Reads the whole log written so far, converted from its UTF-16 file into a std::string.
    std::string LogText() const { return ReadUtf16File(CClientLogger::FilePath()); }
};

TEST_F(ShellHelperTest, DefaultRoutesGiveFlags) {
    struct Case {
        std::string name;
        std::string ipv4;
        std::string ipv6;
        unsigned flags;
    };
    const std::vector<Case> cases = {
        {"no routes", "", "", 0},
        {"LAN only", kIpv4Lan, std::string(kIpv6Link) + kIpv6LoopbackReject, 0},
        {"IPv4 default", std::string(kIpv4Lan) + kIpv4Default, "", KV_CONNECTION_ROUTE_IPV4},
        {"rejecting IPv4 default", kIpv4Reject, "", 0},
        {"IPv6 default", "", std::string(kIpv6LoopbackReject) + kIpv6Default,
         KV_CONNECTION_ROUTE_IPV6},
        {"both", kIpv4Default, kIpv6Default, KV_CONNECTION_ROUTE_IPV4 | KV_CONNECTION_ROUTE_IPV6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE puts the case name into any failure; the expected value is a bit set, so
        // "both" needs the two flags together.
        EXPECT_EQ(CKVShellHelper::RouteFlags(Routes(c.ipv4, c.ipv6)), c.flags);
    }
    // Missing tables give 0, the same as empty ones; both members point at the same absent path.
    KVConnectivitySettings missing;
    missing.ipv4RouteTable = (m_sandbox.Tmp() / "no-such-table").string();
    missing.ipv6RouteTable = missing.ipv4RouteTable;
    EXPECT_EQ(CKVShellHelper::RouteFlags(missing), 0u);
}

TEST_F(ShellHelperTest, ReachableSiteIsAccessible) {
    HttpTestServer server;
    // Without any default route a site on this computer is still reachable.
    EXPECT_TRUE(CKVShellHelper::IsInternetAccessible(server.Url("/"), Routes("", "")));
    // The second call names the server by host name, with an IPv4 default route in place.
    EXPECT_TRUE(CKVShellHelper::IsInternetAccessible(
        "http://localhost:" + std::to_string(server.Port()) + "/x", Routes(kIpv4Default, "")));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("InstallOmbra\tCKVShellHelper::IsInternetAccessible"));
    // The two calls differ only in their route tables, and each logs its own connected-state
    // value, so the log must hold one of each.
    EXPECT_THAT(log, HasSubstr("InternetGetConnectedState(dwFlags) = 0x4."));
    EXPECT_THAT(log, HasSubstr("InternetGetConnectedState(dwFlags) = 0x5."));
    EXPECT_THAT(log, Not(HasSubstr("Could not")));
}

TEST_F(ShellHelperTest, ClosedPortIsNotAccessible) {
    // Nothing listens on this port, so the route check passes but the connection fails; the test
    // expects only the site failure message and not the route failure message.
    const int port = PickFreePort();
    EXPECT_FALSE(CKVShellHelper::IsInternetAccessible(
        "http://127.0.0.1:" + std::to_string(port) + "/", Routes(kIpv4Default, "")));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("InternetGetConnectedState(dwFlags) = 0x5."));
    EXPECT_THAT(log, HasSubstr("ERR "));
    EXPECT_THAT(log,
                HasSubstr("Could not establish a connection to the download site. [Error 111"));
    EXPECT_THAT(log, Not(HasSubstr("Could not find any available internet connections.")));
}

TEST_F(ShellHelperTest, OfflineComputerDoesNotTryTheSite) {
    // A documentation address that is never reached: only the route check
    // can answer.
    EXPECT_FALSE(CKVShellHelper::IsInternetAccessible("https://192.0.2.1/download",
                                                      Routes(kIpv4Lan, kIpv6LoopbackReject)));
    // With no default route in either table the call returns false before trying the site, so only
    // the route failure is logged.
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("InternetGetConnectedState(dwFlags) = 0x0."));
    EXPECT_THAT(log, HasSubstr("Could not find any available internet connections. [Error 101"));
    EXPECT_THAT(log, Not(HasSubstr("Could not establish a connection")));
}

TEST_F(ShellHelperTest, UnparsableUrlIsNotAccessible) {
    // A URL that cannot be parsed is logged with the same message as a site that refuses the
    // connection.
    EXPECT_FALSE(CKVShellHelper::IsInternetAccessible("http://[broken/", Routes(kIpv4Default, "")));
    EXPECT_THAT(LogText(), HasSubstr("Could not establish a connection to the download site."));
}

} // namespace
} // namespace ombra::test
