#pragma once

// The blocking HTTP client that every download of the setup program goes
// through: one GET per call, optionally through a named proxy with Basic proxy
// authentication, the body returned as text or written to a file.

#include "net/InternetProxySettings.h"
#include "net/PylonProgress.h"
#include "platform/FileIdentity.h"
#include "platform/SettingsStore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Receives a progress call after every chunk of the body (and may cancel the
// transfer) and every log line of the transfer. Without a callback object the
// transfer works silently.
class IKVAMInternetAccessCB {
public:
    virtual ~IKVAMInternetAccessCB() = default;
    // bytesReceived counts the body bytes of this call so far; false cancels.
    virtual bool Progress(uint32_t bytesReceived) = 0;
    // level: LOG_LEVEL_ERROR, LOG_LEVEL_TRACE or LOG_LEVEL_VERBOSE.
    __attribute__((format(printf, 5, 6))) virtual void
    Log(int level, const char* system, const char* context, const char* format, ...) = 0;
};

// The callback object the program hands to every download: progress goes to
// the update-service progress callback, log lines to the log file.
class CHelperCB : public IKVAMInternetAccessCB {
public:
    CHelperCB();
    CHelperCB(std::string name, int totalSize, PylonProgressCallback callback, void* userData);

    bool Progress(uint32_t bytesReceived) override;
    // Formats the message (at most 2047 UTF-16 units survive) and writes it
    // as the format of a second formatting pass, so "%%" in the formatted
    // text becomes "%". That is why callers log URLs with every '%' doubled.
    __attribute__((format(printf, 5, 6))) void
    Log(int level, const char* system, const char* context, const char* format, ...) override;

    std::string m_strName; // handed to the callback (package version, or empty)
    int m_nTotalSize;      // expected size handed to the callback (or 0)
    PylonProgressCallback m_pfnCallback;
    void* m_pUserData;
    int m_nFlag; // 1 from construction; its address is the callback's last argument
};

// Time-outs of one transfer. The connect limit covers establishing the
// connection; the send and receive limits are the longest time the transfer
// may make no progress while sending the request or waiting for the answer.
struct KVInternetTimeouts {
    std::chrono::milliseconds connect{60000};
    std::chrono::milliseconds send{30000};
    std::chrono::milliseconds receive{180000};
};

// How often a package download that failed for a reason that may pass is
// tried again: at most `retries` times, the first after `firstPause`, each
// later one after twice the pause before it, and never more than
// `pauseBudget` of pauses in all. With the defaults a download gives up
// after five retries and 30 seconds of pauses (1, 2, 4, 8 and the 15 left),
// on top of the time the attempts themselves took, which the time-outs bound.
struct KVRetryPolicy {
    unsigned retries = 5;
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds pauseBudget{30000};
};

// Settings of the transport that the design leaves to the platform.
struct KVInternetSettings {
    KVInternetTimeouts timeouts;
    KVRetryPolicy retry;
    // PEM bundle of the certificate authorities that HTTPS servers are
    // verified against; empty uses the system's store. Certificates are
    // always verified.
    std::string caFile;

    // The settings an administrator keeps in the machine hive under
    // "SOFTWARE\\Ombra\\InstallOmbra\\Network": "ConnectTimeoutMs",
    // "SendTimeoutMs", "ReceiveTimeoutMs", "DownloadRetries", "RetryPauseMs",
    // "RetryBudgetMs" (REG_DWORD) and "CABundle" (REG_SZ). A missing value,
    // one of another type or a time of 0 keeps the default; "DownloadRetries"
    // 0 means no retries, and more than 20 counts as 20.
    static KVInternetSettings FromStore(platform::ISettingsStore& store);
};

// A download that may continue a file already partly on disk.
struct KVResume {
    // In: the bytes at the start of the file that the download continues
    // from, and the validator the server gave for the file when they came
    // (sent as If-Range, so that a changed file comes whole). Without both
    // the download starts from the beginning.
    uint64_t offset = 0;
    std::string validator;
    // Whether a request asks for the rest of the file.
    bool AsksForRest() const { return offset > 0 && !validator.empty(); }
    // Out, once the answer's headers are in: the file's validator (its
    // ETag, else its Last-Modified date; empty when it has none), whether
    // the server takes byte ranges, and whether the answer continued the
    // file (206) rather than sending it whole.
    std::string answerValidator;
    bool acceptsRanges = false;
    bool continued = false;
    // Called once the file is open for the answer's body, before any of it
    // is written; the progress counts then start at the file's size.
    std::function<void(const KVResume&)> onAnswer;
    // Called with each piece of the body, in order, once it is written.
    std::function<void(const char* data, std::size_t size)> onBody;
    // Out: the file as it was closed after its body was written, so that a
    // later reader can tell whether it is still what was written.
    std::optional<platform::FileIdentity> closed;
};

namespace KVAMInternetAccess {

// A request URL is split by hand: an "http://" or "https://" prefix (lower
// case) is skipped, the host runs up to the first '/', and the request path
// is the rest from that '/' on. The host and the request path each keep at
// most this many bytes; whatever lies beyond is cut off.
inline constexpr std::size_t kUrlPartLimit = 1023;

// The request path of url as that split gives it, before any cut (empty when
// no '/' follows the host).
std::string_view RequestPathOf(std::string_view url);

// All operations return true when the request succeeded and the whole body
// was received. status receives 0 when no response came, otherwise the last
// HTTP status; 503 when reading the body failed; the HTTP status plus 10000
// when the callback cancelled the transfer. They never throw.

// GETs the URL and returns the body bytes as received (at most 32,767 of
// them, every '%' removed). An empty body leaves response untouched.
bool KVPostURLReadResult(const std::string& requestUrl, const InternetProxySettings* proxy,
                         IKVAMInternetAccessCB* callback, std::string& response, uint32_t& status,
                         const KVInternetSettings& settings = KVInternetSettings());

// As KVPostURLReadResult, for short textual replies: the bytes are taken as
// UTF-8, an invalid sequence becomes U+FFFD and a character cut by the size
// limit is dropped.
bool KVPostURLReadResultText(const std::string& requestUrl, const InternetProxySettings* proxy,
                             IKVAMInternetAccessCB* callback, std::string& responseText,
                             uint32_t& status,
                             const KVInternetSettings& settings = KVInternetSettings());

// GETs the URL and writes the body to downloadPath (created or truncated).
// With resume, the file keeps its first resume->offset bytes when the server
// sends the rest (206 with a matching range) and is written whole otherwise;
// progress then counts the bytes of the file, kept ones included.
bool KVPostURLSaveToFile(const std::string& requestUrl, const InternetProxySettings* proxy,
                         const std::string& downloadPath, IKVAMInternetAccessCB* callback,
                         uint32_t& status,
                         const KVInternetSettings& settings = KVInternetSettings(),
                         KVResume* resume = nullptr);

// The core: an empty downloadPath selects text mode, any other file mode.
bool KVInternetAccess(const std::string& requestUrl, const InternetProxySettings* proxy,
                      const std::string& downloadPath, IKVAMInternetAccessCB* callback,
                      std::string& response, uint32_t& status,
                      const KVInternetSettings& settings = KVInternetSettings());

// Why the last failed request of the calling thread failed, in the terms a
// person can act on; the values are those of PylonLastFailure.
enum class FailureCause : int {
    None = 0,
    ProxyRefused = 1,       // the proxy refused the credentials (407)
    ProxyUnreachable = 2,   // the proxy's name did not resolve or it did not answer
    HostUnknown = 3,        // the service's name did not resolve
    ServiceUnreachable = 4, // the service did not answer, or the connection broke
    ServiceError = 5,       // the service answered with an error status
    DiskFull = 6,           // the downloaded file could not be written for want of space
    Other = 7,
};

struct TransferFailure {
    FailureCause cause = FailureCause::None;
    std::string text;    // the transfer's own error, as libcurl or the system says it
    long httpStatus = 0; // the last status, 0 when no response came
};
// The last failure of a request of this thread (None after one that
// succeeded or was cancelled).
TransferFailure LastTransferFailure();
// Forgets it, before an operation whose failure is to be explained.
void ClearTransferFailure();
// Records a failure found before any transfer (a full disk, say).
void SetTransferFailure(TransferFailure failure);
// Whether a failure may pass by itself, so that the same request may well
// succeed a little later: the connection broke, closed early or timed out,
// the name service or the proxy did not answer, or the service answered
// with a server error (5xx). A refusal (4xx, the proxy's 407), a full disk
// or a cancel will not.
bool IsTransient(const TransferFailure& failure);

} // namespace KVAMInternetAccess
