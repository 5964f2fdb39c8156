/*
 * Builds the query URL that each request to the update service carries, from a PylonRequest plus
 * the operating-system name and service-pack number. Those two values come from SystemInfo() and
 * are kept in plain globals after the first successful read. SetSystemInfo swaps the source and
 * clears both kept values. ReportUpdateStatus adds an escaped outcome message to the URL and posts
 * it. The transport settings are read from the settings store on every call, unless an override
 * has been set under g_settingsMutex.
 */
#include "pylon/PylonRequest.h"

#include "pylon/PylonLog.h"
#include "pylon/PylonText.h"

#include "log/Log.h"

#include "platform/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace pylon {

namespace {

// The values kept for the whole process.
std::string g_osName;
// -1 means not read yet; once read, it is 0 or more.
int g_servicePack = -1;
// Null means the real system is used.
const platform::ISystemInfo* g_system = nullptr;

// Guards only g_settings; the two operating-system values are not locked.
std::mutex g_settingsMutex;
std::optional<KVInternetSettings> g_settings;

// Removes the six C-locale blank characters from both ends only; blanks inside the text stay.
std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

const platform::ISystemInfo& SystemInfo() {
    // Built on the first call and kept for the life of the process.
    static const platform::CSystemInfo real;
    return g_system != nullptr ? *g_system : real;
}

void SetSystemInfo(const platform::ISystemInfo* system) {
    g_system = system;
    g_osName.clear();
    g_servicePack = -1;
}

std::string GetOSName() {
    static constexpr char kContext[] = "GetOSName";
    // An empty name counts as not known yet, so a failed read is tried again on the next call.
    if (!g_osName.empty()) {
        return g_osName;
    }
    std::string name = SystemInfo().OsName();
    if (name.empty()) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kContext, "Error %d reading value ProductName",
            ENOENT);
        // Returns the empty kept value and leaves it empty.
        return g_osName;
    }
    // A name given with its maker in front is sent without it, and its blanks
    // go as %20; any other name is sent exactly as the system gives it.
    static constexpr std::string_view kMaker = "Microsoft";
    // Example: "Microsoft Windows 10 Pro" becomes "Windows%2010%20Pro". Only spaces become %20; a
    // tab inside the name is sent as it is.
    if (name.starts_with(kMaker)) {
        const std::string_view rest = TrimBlanks(std::string_view(name).substr(kMaker.size()));
        std::string encoded;
        for (const char c : rest) {
            if (c == ' ') {
                encoded += "%20";
            } else {
                encoded += c;
            }
        }
        name = encoded;
    }
    g_osName = name;
    return g_osName;
}

int GetServicePack() {
    static constexpr char kContext[] = "GetServicePack";
    if (g_servicePack != -1) {
        return g_servicePack;
    }
    const int servicePack = SystemInfo().ServicePack();
    // A negative value means the query failed. It is kept as 0, so SP=0 is sent from then on and
    // the system is not asked again.
    if (servicePack < 0) {
        // The query failed; the failure is not retried.
        Log(LOG_LEVEL_ERROR, kSystemDownload, kContext, "GetVersionEx() returned error %d", EIO);
        g_servicePack = 0;
        return 0;
    }
    g_servicePack = servicePack;
    return g_servicePack;
}

std::string ConstructWebRequest(const PylonRequest& r, bool manifest, std::size_t bufferSize) {
    const std::string os = GetOSName();
    const int sp = GetServicePack();
    const char* const format =
        manifest ? "%s?product=%d&package=%s&stage=%d&vendor=%s&language=%s&userkey=%s"
                   "&appversion=%s&requestorpackageversion=%s&siteid=%s&status=%s&OS=%s&SP=%d"
                   "&getmanifest=1"
                 : "%s?product=%d&package=%s&stage=%d&vendor=%s&language=%s&userkey=%s"
                   "&appversion=%s&requestorpackageversion=%s&siteid=%s&status=%s&OS=%s&SP=%d";
    // The first snprintf, with a null buffer, only measures the length without the terminator. The
    // second writes into a buffer of exactly length + 1 bytes.
    const int length = std::snprintf(
        nullptr, 0, format, r.baseUrl.c_str(), r.product, r.package.c_str(), r.stage,
        r.vendor.c_str(), r.language.c_str(), r.userKey.c_str(), r.appVersion.c_str(),
        r.requestorPackageVersion.c_str(), r.siteId.c_str(), r.status.c_str(), os.c_str(), sp);
    std::string url;
    // A length of 0, or a negative length from a format error, gives an empty URL, which is still
    // logged.
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::snprintf(buffer.data(), buffer.size(), format, r.baseUrl.c_str(), r.product,
                      r.package.c_str(), r.stage, r.vendor.c_str(), r.language.c_str(),
                      r.userKey.c_str(), r.appVersion.c_str(), r.requestorPackageVersion.c_str(),
                      r.siteId.c_str(), r.status.c_str(), os.c_str(), sp);
        // The URL is cut to at most bufferSize - 1 bytes, as if it were copied into a buffer with
        // a terminator. A bufferSize of 0 gives a limit of 0.
        url = CutUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(length)),
                      bufferSize > 0 ? bufferSize - 1 : 0);
    }
    Log(LOG_LEVEL_TRACE, kSystemDownload, "ConstructWebRequest", "PYLON web request URL: %s",
        url.c_str());
    return url;
}

std::string UrlEscapeSegment(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL and each byte of a non-ASCII character are always escaped. Example:
        // "a b/é" becomes "a%20b%2F%C3%A9".
        bool escape = byte <= 0x1F || byte >= 0x7F;
        if (!escape) {
            switch (c) {
            case '%': // the message is one value: a '%' in it is data
            case ' ':
            case '<':
            case '>':
            case '"':
            case '{':
            case '}':
            case '|':
            case '\\':
            case '^':
            case '[':
            case ']':
            case '`':
            case '&': // would start another parameter of the query
            case '/': // the whole text is one segment
            case '?':
            case '#':
                escape = true;
                break;
            default:
                break;
            }
        }
        if (escape) {
            escaped += '%';
            // The high nibble comes first, then the low one, both in uppercase hex.
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 15];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool ReportUpdateStatus(const PylonRequest& request, std::string_view message,
                        const InternetProxySettings* proxy) {
    static constexpr char kContext[] = "ReportUpdateStatus";
    const std::string requestUrl = ConstructWebRequest(request, false);
    const std::string head = requestUrl + "&updateResult=";
    std::string escaped = UrlEscapeSegment(message);
    // The escaped message has a buffer of its own, and the whole report must
    // also fit what the transport sends of a request path, which it would
    // otherwise cut blindly, possibly inside an escape sequence.
    const std::size_t pathBefore = KVAMInternetAccess::RequestPathOf(head).size();
    // The room is the smaller of 1023 bytes and what the transport's path limit leaves after the
    // path of head. When head's path alone reaches that limit, the room is 0 and no byte of the
    // message is sent.
    const std::size_t room =
        std::min(kRequestUrlSize - 1, pathBefore < KVAMInternetAccess::kUrlPartLimit
                                          ? KVAMInternetAccess::kUrlPartLimit - pathBefore
                                          : std::size_t{0});
    if (escaped.size() > room) {
        // The escaped message does not fit. The raw text is never put into
        // the URL: the escaped one is cut before the first escape sequence
        // that does not fit whole.
        const std::string raw(message);
        Log(LOG_LEVEL_ERROR, kSystemDownload, kContext,
            "Error encoding the URL to send to PYLON orignal update failed error message was "
            "<%s>.",
            raw.c_str());
        std::size_t end = room;
        // A cut at room can split a "%XX" sequence. Hex digits are never '%', so a '%' one or two
        // bytes before the cut marks a split sequence, and the cut moves to just before it.
        // Example: "ab%20cd" with room 4 has '2' at index 3 and '%' at index 2, so end becomes 2
        // and "ab" is kept.
        for (std::size_t back = 1; back <= 2 && end >= back; ++back) {
            if (escaped[end - back] == '%') {
                end -= back;
                break;
            }
        }
        escaped.resize(end);
    }
    const std::string reportUrl = head + escaped;
    // A plain helper with default callbacks; the reply text is not used afterwards.
    CHelperCB helper;
    std::string reply;
    uint32_t status = 0;
    const bool sent = KVAMInternetAccess::KVPostURLReadResult(reportUrl, proxy, &helper, reply,
                                                              status, InternetSettings());
    if (sent) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kContext, "Posted updateResult URL <%s> to PYLON.",
            reportUrl.c_str());
        return true;
    }
    // The error code in the line is the status the transport wrote.
    Log(LOG_LEVEL_ERROR, kSystemDownload, kContext,
        "Post updateResult URL <%s> to PYLON failed. ErrorCode [%d]", reportUrl.c_str(),
        static_cast<int>(status));
    return false;
}

std::optional<InternetProxySettings> MakeProxy(const char* server, int port, const char* user,
                                               const char* password) {
    // Only a null server gives no proxy; a non-null empty server still gives an enabled proxy
    // record.
    if (server == nullptr) {
        return std::nullopt;
    }
    InternetProxySettings proxy;
    proxy.bEnabled = true;
    proxy.strServer = server;
    // The port goes in as decimal text, with no range check.
    proxy.strPort = std::to_string(port);
    proxy.strUserName = std::string(Arg(user));
    proxy.strPassword = std::string(Arg(password));
    return proxy;
}

KVInternetSettings InternetSettings() {
    {
        const std::lock_guard<std::mutex> lock(g_settingsMutex);
        // An override is returned as a copy taken while the lock is held.
        if (g_settings) {
            return *g_settings;
        }
    }
    // The store is read outside the lock, and nothing is kept, so each call without an override
    // reads the store again.
    try {
        platform::CSettingsStore store;
        return KVInternetSettings::FromStore(store);
    } catch (...) {
        // Any exception while reading the store gives default settings.
        return KVInternetSettings();
    }
}

void SetInternetSettings(std::optional<KVInternetSettings> settings) {
    const std::lock_guard<std::mutex> lock(g_settingsMutex);
    // Passing nullopt removes the override, and InternetSettings goes back to reading the store.
    g_settings = std::move(settings);
}

} // namespace pylon
