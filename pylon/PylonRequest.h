#pragma once

#include "net/InternetProxySettings.h"
#include "net/KVAMInternetAccess.h"
#include "platform/System.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The request every exchange with the update service starts from: the query
// string that describes the requester, the two operating-system values in it,
// and the report of an update's outcome.
namespace pylon {

// The request parameters, in the order of the exported functions.
struct PylonRequest {
    std::string baseUrl;
    int product = 0;
    std::string appVersion;
    std::string siteId;
    std::string status;
    int stage = 0;
    std::string vendor;
    std::string package;
    std::string language;
    std::string userKey;
    std::string requestorPackageVersion;
};

// The buffer every caller builds the request URL in: at most one byte less
// than this survives.
inline constexpr std::size_t kRequestUrlSize = 1024;

// The request URL (cut to fit bufferSize with its terminator), with
// "&getmanifest=1" when manifest is set. Logs it.
std::string ConstructWebRequest(const PylonRequest& request, bool manifest,
                                std::size_t bufferSize = kRequestUrlSize);

// The operating-system name as the query value OS, and the service-pack
// number as SP; both are computed once and kept (the name is asked again
// while it is empty).
std::string GetOSName();
int GetServicePack();

// Where the operating-system facts come from; null restores the real
// system. Forgets the kept values, so tests can stub the system.
void SetSystemInfo(const platform::ISystemInfo* system);
const platform::ISystemInfo& SystemInfo();

// Escapes a text as one URL segment: '%' and every character that is unsafe
// in a URL, and '/', '?', '#', become %XX; non-ASCII characters are escaped as
// their UTF-8 bytes.
std::string UrlEscapeSegment(std::string_view text);

// Tells the service the outcome of an update ("&updateResult=" with the
// escaped message). true when the service answered.
bool ReportUpdateStatus(const PylonRequest& request, std::string_view message,
                        const InternetProxySettings* proxy);

// The proxy record of the proxy forms: null when no server was given.
std::optional<InternetProxySettings> MakeProxy(const char* server, int port, const char* user,
                                               const char* password);

// The transport settings of every request: the machine settings of the
// store, unless a test replaced them.
KVInternetSettings InternetSettings();
void SetInternetSettings(std::optional<KVInternetSettings> settings);

} // namespace pylon
