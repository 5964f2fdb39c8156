/*
 * Decides whether a download site can be reached. The kernel's routing tables must show a usable
 * default IPv4 or IPv6 route, or the URL's host must be this computer. Then a TCP connection to
 * the host and port must open within the connect time-out. The URL is split with libcurl's parser,
 * the host is resolved with getaddrinfo, and each address is tried with a non-blocking connect
 * under one shared deadline. Each socket is closed right after its attempt and no data is sent;
 * failures are logged with an errno-style code.
 */
#include "net/KVShellHelper.h"

#include "log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

namespace {

constexpr char kSystem[] = "InstallOmbra";
constexpr char kContext[] = "CKVShellHelper::IsInternetAccessible";

// Route flags of the kernel's tables (linux/route.h, linux/ipv6_route.h).
constexpr unsigned long kRouteUp = 0x0001;
// A route carrying the reject flag does not count as a way out, even when it is up.
constexpr unsigned long kRouteReject = 0x0200;

bool HasDefaultIpv4Route(const std::string& table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >>
              mask)) {
            continue;
        }
        // Flags are hexadecimal: 0003 gives 3, which is up and not rejecting, so a default route
        // with those flags counts.
        const unsigned long routeFlags = std::strtoul(flags.c_str(), nullptr, 16);
        // A destination and mask of all zeros is the default route. A missing table yields no
        // lines, so the result is false.
        if (destination == "00000000" && mask == "00000000" && (routeFlags & kRouteUp) != 0 &&
            (routeFlags & kRouteReject) == 0) {
            return true;
        }
    }
    return false;
}

bool HasDefaultIpv6Route(const std::string& table) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags,
            iface;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >>
              refcnt >> use >> flags >> iface)) {
            continue;
        }
        // The match below wants the destination :: written as 32 hex zeros with prefix length 00,
        // with the flags read as in the IPv4 table.
        const unsigned long routeFlags = std::strtoul(flags.c_str(), nullptr, 16);
        // The kernel keeps an unreachable default route on the loopback
        // interface; only a usable one counts.
        if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" &&
            (routeFlags & kRouteUp) != 0 && (routeFlags & kRouteReject) == 0) {
            return true;
        }
    }
    return false;
}

std::string Unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Whether the host names this computer (no route is needed to reach it).
bool IsLoopbackHost(const std::string& host) {
    // Brackets around an IPv6 literal such as [::1] are removed before any test.
    const std::string name = Unbracket(host);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost" || lower == "localhost.") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host and port of a URL; false when it cannot be parsed.
bool HostAndPort(const std::string& text, std::string& host, std::string& port) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* hostPart = nullptr;
    char* portPart = nullptr;
    const bool ok =
        curl_url_get(url.get(), CURLUPART_HOST, &hostPart, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        // libcurl may return an IPv6 host in brackets, but getaddrinfo needs it bare.
        host = Unbracket(hostPart);
        port = portPart;
    }
    curl_free(hostPart);
    curl_free(portPart);
    return ok;
}

// Connects to one address within the time left; 0 or the error number.
int ConnectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
    // The socket is non-blocking, so connect returns at once and poll bounds the wait by the
    // deadline.
    const int sock = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              address.ai_protocol);
    if (sock < 0) {
        return errno;
    }
    int error = 0;
    if (::connect(sock, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // This value is preset for the case where the deadline passes before poll reports
            // anything.
            error = ETIMEDOUT;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // The time left is truncated to whole milliseconds, so 0.7 ms left counts as none
                // and ends the wait.
                if (left.count() <= 0) {
                    break;
                }
                pollfd waiting{sock, POLLOUT, 0};
                const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR) {
                    // A signal interrupted poll; the wait resumes with the time left recomputed.
                    continue;
                }
                if (ready > 0) {
                    socklen_t length = sizeof error;
                    // Writability only means the attempt has finished. SO_ERROR holds its outcome,
                    // which is 0 for a successful connection.
                    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                        error = errno;
                    }
                } else if (ready < 0) {
                    error = errno;
                }
                break;
            }
        }
    }
    ::close(sock);
    return error;
}

// Opens (and closes again) a TCP connection to host:port; 0 or the error number.
int Connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    // The connect attempts share one deadline, so trying several addresses does not extend the
    // wait. Name resolution itself is not bounded by it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (resolved != 0) {
        // A resolver failure without a system error number is reported as EHOSTUNREACH.
        return resolved == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    }
    int error = EHOSTUNREACH;
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        // Addresses are tried in resolver order until one connects. The last failure is returned,
        // and an empty list leaves EHOSTUNREACH.
        error = ConnectOne(*address, deadline);
        if (error == 0) {
            break;
        }
    }
    ::freeaddrinfo(addresses);
    return error;
}

} // namespace

unsigned CKVShellHelper::RouteFlags(const KVConnectivitySettings& settings) {
    unsigned flags = 0;
    if (HasDefaultIpv4Route(settings.ipv4RouteTable)) {
        flags |= KV_CONNECTION_ROUTE_IPV4;
    }
    if (HasDefaultIpv6Route(settings.ipv6RouteTable)) {
        flags |= KV_CONNECTION_ROUTE_IPV6;
    }
    return flags;
}

bool CKVShellHelper::IsInternetAccessible(const std::string& url,
                                          const KVConnectivitySettings& settings) {
    try {
        std::string host;
        std::string port;
        // A URL that cannot be parsed does not stop the route check. If some route exists, it
        // fails later with EINVAL.
        const bool parsed = HostAndPort(url, host, port);

        unsigned flags = RouteFlags(settings);
        // A loopback site needs no route, so this flag alone is enough to let the connection test
        // run.
        if (parsed && IsLoopbackHost(host)) {
            flags |= KV_CONNECTION_LOOPBACK;
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "InternetGetConnectedState(dwFlags) = 0x%X.",
                   flags);
        if (flags == 0) {
            LogMessageWithError(ENETUNREACH, LOG_LEVEL_ERROR, kSystem, kContext,
                                "Could not find any available internet connections.");
            return false;
        }
        const int error = parsed ? Connect(host, port, settings.connectTimeout) : EINVAL;
        if (error != 0) {
            LogMessageWithError(static_cast<uint32_t>(error), LOG_LEVEL_ERROR, kSystem, kContext,
                                "Could not establish a connection to the download site.");
            return false;
        }
        return true;
    } catch (...) {
        // Any exception, such as one from string allocation, becomes false, so the function keeps
        // its promise not to throw.
        return false;
    }
}
