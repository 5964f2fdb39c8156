#pragma once

#include <chrono>
#include <string>

// What the connectivity check reads and how long it waits.
struct KVConnectivitySettings {
    // The kernel's routing tables; tests point these at files of their own.
    std::string ipv4RouteTable = "/proc/net/route";
    std::string ipv6RouteTable = "/proc/net/ipv6_route";
    // The longest wait for the connection to the download site.
    std::chrono::milliseconds connectTimeout{30000};
};

// The connection-state flags of the check, logged in hexadecimal.
enum : unsigned {
    KV_CONNECTION_ROUTE_IPV4 = 0x01, // a default IPv4 route is up
    KV_CONNECTION_ROUTE_IPV6 = 0x02, // a default IPv6 route is up
    KV_CONNECTION_LOOPBACK = 0x04,   // the site is on this computer, no route needed
};

class CKVShellHelper {
public:
    // True when the computer has a way out (a default route, or the site is
    // on the loopback interface) and a TCP connection to the URL's host and
    // port (80 or 443 unless the URL names one) can be made. Blocks for at
    // most the connect time-out; never throws.
    static bool IsInternetAccessible(const std::string& url,
                                     const KVConnectivitySettings& settings = {});

    // The flags from the routing tables alone (no loopback flag).
    static unsigned RouteFlags(const KVConnectivitySettings& settings);
};
