// The exported C functions of the update-service client. Each one turns its
// arguments into the client's own types and catches everything, so that no
// exception reaches a C caller.

#include "pylon/include/pylon.h"

#include "net/KVAMInternetAccess.h"
#include "pylon/PylonDownload.h"
#include "pylon/PylonLog.h"
#include "pylon/PylonRequest.h"
#include "pylon/PylonText.h"
#include "pylon/PylonUpdate.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using pylon::Arg;
using pylon::PylonRequest;

// Each C string goes through Arg, and the two ints are copied as they are. The threat forms pass
// "" for requestorPackageVersion, so that field is empty in their requests.
PylonRequest MakeRequest(const char* baseUrl, int product, const char* appVersion,
                         const char* siteId, const char* status, int stage, const char* vendor,
                         const char* package, const char* language, const char* userKey,
                         const char* requestorPackageVersion) {
    PylonRequest request;
    request.baseUrl = Arg(baseUrl);
    request.product = product;
    request.appVersion = Arg(appVersion);
    request.siteId = Arg(siteId);
    request.status = Arg(status);
    request.stage = stage;
    request.vendor = Arg(vendor);
    request.package = Arg(package);
    request.language = Arg(language);
    request.userKey = Arg(userKey);
    request.requestorPackageVersion = Arg(requestorPackageVersion);
    return request;
}

// The caller's status out-parameter, or a local one when it passed none. It
// starts at 0 (no response yet), and the client writes the caller's value
// itself as soon as a status is known, so that the progress callback and the
// final callback call can read it there.
struct StatusOut {
    // m_local is declared before m_value, so it is already 0 when m_value binds to it. The
    // assignment then zeroes whichever integer m_value names, the caller's included, before any
    // work starts.
    explicit StatusOut(unsigned* out) : m_value(out != nullptr ? *out : m_local) { m_value = 0; }
    // A copy's m_value would still name the source's m_local, which ends with the source, so
    // copying is deleted.
    StatusOut(const StatusOut&) = delete;
    StatusOut& operator=(const StatusOut&) = delete;
    uint32_t m_local = 0;
    uint32_t& m_value;
};

int Download(const std::optional<InternetProxySettings>& proxy, const PylonRequest& request,
             const char* downloadFolder, char* outPath, int outPathSize, unsigned* httpStatus,
             PylonProgressCallback callback, void* userData) {
    StatusOut status(httpStatus);
    // The caller's buffer is written with the empty text first, so a download that fails or throws
    // before its end leaves no stale path there.
    pylon::CopyToBuffer(outPath, outPathSize, "");
    std::string path;
    // A null buffer, or a size of 0 or less, becomes 0. Casting a negative int straight to size_t
    // would give a huge limit; -1 would become SIZE_MAX.
    const std::size_t size =
        outPath != nullptr && outPathSize > 0 ? static_cast<std::size_t>(outPathSize) : 0;
    // The pylon:: prefix selects the client routine, not the exported C function of the same name
    // below. The proxy pointer points into the optional, which lives until this function returns.
    const int result =
        pylon::PylonDownload(request, Arg(downloadFolder), path, size, status.m_value, callback,
                             userData, proxy ? &*proxy : nullptr);
    // The path, which may be empty, is copied back with the caller's own buffer size.
    pylon::CopyToBuffer(outPath, outPathSize, path);
    return result;
}

int NextVersion(const std::optional<InternetProxySettings>& proxy, const PylonRequest& request,
                char* outVersion, int outVersionSize, unsigned* httpStatus) {
    StatusOut status(httpStatus);
    std::string version;
    const int result =
        pylon::GetNextVersionLibCommon(request, version, status.m_value, proxy ? &*proxy : nullptr);
    // The version text is empty when the service has none to deliver.
    pylon::CopyToBuffer(outVersion, outVersionSize, version);
    return result;
}

int Threats(const std::optional<InternetProxySettings>& proxy, const PylonRequest& request,
            const char* downloadFolder, const char* threatDefsFolder, unsigned* httpStatus,
            unsigned char forceFull, PylonProgressCallback callback, void* userData) {
    StatusOut status(httpStatus);
    // forceFull counts as set for any nonzero byte.
    return pylon::ThreatUpdate(request, downloadFolder, threatDefsFolder, status.m_value,
                               forceFull != 0, callback, userData, proxy ? &*proxy : nullptr);
}

} // namespace

extern "C" {

PYLON_API int PylonDownload(const char* baseUrl, int product, const char* appVersion,
                            const char* siteId, const char* status, int stage, const char* vendor,
                            const char* package, const char* language, const char* userKey,
                            const char* requestorPackageVersion, const char* downloadFolder,
                            char* outPath, int outPathSize, unsigned* httpStatus,
                            PylonProgressCallback callback, void* userData) {
    // The last recorded transfer failure is cleared before any work, so PylonLastFailure
    // afterwards describes this download and not an earlier transfer.
    KVAMInternetAccess::ClearTransferFailure();
    try {
        return Download(std::nullopt,
                        MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                    package, language, userKey, requestorPackageVersion),
                        downloadFolder, outPath, outPathSize, httpStatus, callback, userData);
    } catch (...) {
        // Any exception, including one from building the request or the strings, becomes the
        // result 0.
        return 0;
    }
}

// hasCredentials and the reserved text are ignored; only proxyUser and proxyPassword carry
// credentials. A null proxyServer makes MakeProxy return nullopt, so the call then runs without a
// proxy, just as PylonDownload does.
PYLON_API int PylonProxyDownload(const char* proxyServer, int proxyPort, int /*hasCredentials*/,
                                 const char* /*reserved*/, const char* proxyUser,
                                 const char* proxyPassword, const char* baseUrl, int product,
                                 const char* appVersion, const char* siteId, const char* status,
                                 int stage, const char* vendor, const char* package,
                                 const char* language, const char* userKey,
                                 const char* requestorPackageVersion, const char* downloadFolder,
                                 char* outPath, int outPathSize, unsigned* httpStatus,
                                 PylonProgressCallback callback, void* userData) {
    KVAMInternetAccess::ClearTransferFailure();
    try {
        return Download(pylon::MakeProxy(proxyServer, proxyPort, proxyUser, proxyPassword),
                        MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                    package, language, userKey, requestorPackageVersion),
                        downloadFolder, outPath, outPathSize, httpStatus, callback, userData);
    } catch (...) {
        return 0;
    }
}

// Unlike the two download forms, this call leaves the recorded transfer failure as it was.
PYLON_API int GetNextVersionNumber(const char* baseUrl, int product, const char* appVersion,
                                   const char* siteId, const char* status, int stage,
                                   const char* vendor, const char* package, const char* language,
                                   const char* userKey, const char* requestorPackageVersion,
                                   char* outVersion, int outVersionSize, unsigned* httpStatus) {
    try {
        return NextVersion(std::nullopt,
                           MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                       package, language, userKey, requestorPackageVersion),
                           outVersion, outVersionSize, httpStatus);
    } catch (...) {
        return 0;
    }
}

PYLON_API int ProxyGetNextVersionNumber(const char* proxyServer, int proxyPort,
                                        int /*hasCredentials*/, const char* /*reserved*/,
                                        const char* proxyUser, const char* proxyPassword,
                                        const char* baseUrl, int product, const char* appVersion,
                                        const char* siteId, const char* status, int stage,
                                        const char* vendor, const char* package,
                                        const char* language, const char* userKey,
                                        const char* requestorPackageVersion, char* outVersion,
                                        int outVersionSize, unsigned* httpStatus) {
    try {
        return NextVersion(pylon::MakeProxy(proxyServer, proxyPort, proxyUser, proxyPassword),
                           MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                       package, language, userKey, requestorPackageVersion),
                           outVersion, outVersionSize, httpStatus);
    } catch (...) {
        return 0;
    }
}

// Returns the pointer it was given, not the previous hook. Passing null turns off all log
// formatting.
PYLON_API PylonLoggingCallback SetPylonLoggingCallback(PylonLoggingCallback callback) {
    return pylon::SetLoggingHook(callback);
}

PYLON_API int ThreatUpdate(const char* baseUrl, int product, const char* appVersion,
                           const char* siteId, const char* status, int stage, const char* vendor,
                           const char* package, const char* language, const char* userKey,
                           const char* downloadFolder, const char* threatDefsFolder,
                           unsigned* httpStatus, unsigned char forceFull,
                           PylonProgressCallback callback, void* userData) {
    try {
        // This is the same path as ThreatUpdateViaProxy, but without a proxy.
        return Threats(std::nullopt,
                       MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                   package, language, userKey, ""),
                       downloadFolder, threatDefsFolder, httpStatus, forceFull, callback, userData);
    } catch (...) {
        return 0;
    }
}

PYLON_API int ThreatUpdateViaProxy(const char* proxyServer, int proxyPort, int /*hasCredentials*/,
                                   const char* /*reserved*/, const char* proxyUser,
                                   const char* proxyPassword, const char* baseUrl, int product,
                                   const char* appVersion, const char* siteId, const char* status,
                                   int stage, const char* vendor, const char* package,
                                   const char* language, const char* userKey,
                                   const char* downloadFolder, const char* threatDefsFolder,
                                   unsigned* httpStatus, unsigned char forceFull,
                                   PylonProgressCallback callback, void* userData) {
    try {
        return Threats(pylon::MakeProxy(proxyServer, proxyPort, proxyUser, proxyPassword),
                       MakeRequest(baseUrl, product, appVersion, siteId, status, stage, vendor,
                                   package, language, userKey, ""),
                       downloadFolder, threatDefsFolder, httpStatus, forceFull, callback, userData);
    } catch (...) {
        return 0;
    }
}

// The firewall update exists only in this proxy form. A null proxyServer still gives a direct
// connection.
PYLON_API int FirewallUpdate(const char* proxyServer, int proxyPort, int /*hasCredentials*/,
                             const char* /*reserved*/, const char* proxyUser,
                             const char* proxyPassword, const char* baseUrl, int product,
                             const char* appVersion, const char* siteId, const char* status,
                             int stage, const char* vendor, const char* package,
                             const char* requestorPackageVersion, const char* language,
                             const char* userKey, const char* downloadFolder,
                             const char* firewallFolder, unsigned* httpStatus,
                             PylonProgressCallback callback, void* userData) {
    try {
        // The status holder is made inside the try and lives until the return, so the firewall
        // routine writes the caller's status through out.m_value.
        StatusOut out(httpStatus);
        const auto proxy = pylon::MakeProxy(proxyServer, proxyPort, proxyUser, proxyPassword);
        return pylon::FirewallUpdate(MakeRequest(baseUrl, product, appVersion, siteId, status,
                                                 stage, vendor, package, language, userKey,
                                                 requestorPackageVersion),
                                     downloadFolder, firewallFolder, out.m_value, callback,
                                     userData, proxy ? &*proxy : nullptr);
    } catch (...) {
        return 0;
    }
}

PYLON_API int PylonLastFailure(char* text, int textSize) {
    // The failure is read even when no buffer is given, because its cause is the return value.
    const KVAMInternetAccess::TransferFailure failure = KVAMInternetAccess::LastTransferFailure();
    if (text != nullptr && textSize > 0) {
        // Cut at a character boundary of the UTF-8 text.
        size_t size = std::min(failure.text.size(), static_cast<size_t>(textSize - 1));
        // The loop backs up over UTF-8 continuation bytes (10xxxxxx) at the cut point. Example:
        // the text "aé" is the bytes 61 C3 A9, and textSize 3 gives size 2. The byte A9 at index 2
        // is a continuation byte, so size drops to 1 and only "a" is copied. When size equals the
        // text's size, the whole text fits and no backing up is needed.
        while (size > 0 && size < failure.text.size() &&
               (static_cast<unsigned char>(failure.text[size]) & 0xC0) == 0x80) {
            --size;
        }
        std::memcpy(text, failure.text.data(), size);
        // size is at most textSize - 1, so the terminator always lands inside the buffer.
        text[size] = '\0';
    }
    // The cause is returned as an int whether or not a buffer was given.
    return static_cast<int>(failure.cause);
}

} // extern "C"
