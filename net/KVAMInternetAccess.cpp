#include "net/KVAMInternetAccess.h"

#include "log/Log.h"
#include "net/CurlGlobal.h"
#include "platform/Utf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSystem[] = "KVAMInternetAccess";
constexpr char kCore[] = "KVInternetAccess";
constexpr char kReadContext[] = "KVAMInternetAccess::KVPostURLReadResult";
constexpr char kSaveContext[] = "KVAMInternetAccess::KVPostURLSaveToFile";
constexpr char kUserAgent[] = "Kelvane";

// One read hands at most this many bytes to the file or the text, and the
// progress callback runs once for each such chunk.
constexpr std::size_t kChunkSize = 32767;
// libcurl's receive buffer and the file's write buffer: larger than a chunk,
// so that a fast download costs few system calls. A received block is still
// handed on in chunks.
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr std::size_t kFileBufferSize = 256 * 1024;
// Text mode keeps at most this many bytes of the body.
constexpr std::size_t kTextLimit = 32767;
// Followed redirects, as a browser bounds them.
constexpr long kMaxRedirects = 10;
// A proxy named without a port listens on the HTTP port.
constexpr long kDefaultProxyPort = 80;

// Logs through the callback object when there is one. A macro, so that the
// compiler checks every format against its arguments.
#define KV_LOG(callback, level, context, ...)                                                      \
    do {                                                                                           \
        if ((callback) != nullptr) {                                                               \
            (callback)->Log((level), kSystem, (context), __VA_ARGS__);                             \
        }                                                                                          \
    } while (false)

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// The callback formats its message twice; a '%' in a URL survives the second
// pass only when it is doubled here.
std::string DoublePercent(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size());
    for (const char c : text) {
        doubled += c;
        if (c == '%') {
            doubled += '%';
        }
    }
    return doubled;
}

// The first limit bytes of text, without a UTF-8 sequence cut in half.
std::string CutUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

// The number of bytes at the end of text that begin a UTF-8 sequence without
// completing it (0 when the text ends on a whole character).
std::size_t IncompleteTail(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue; // a continuation byte; look further back for the lead
        }
        std::size_t expected = 1;
        if ((byte & 0xE0) == 0xC0) {
            expected = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            expected = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            expected = 4;
        }
        return expected > back ? back : 0;
    }
    return 0;
}

// The UTF-8 text of bytes: an invalid sequence becomes U+FFFD, an incomplete
// character at the end (where the size limit cuts) is dropped.
std::string BytesToText(std::string_view bytes) {
    bytes.remove_suffix(IncompleteTail(bytes));
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        pos += platform::DecodeUtf8(bytes, pos, cp);
        platform::AppendUtf8(text, cp);
    }
    return text;
}

// The system error number that stands for a failed transfer in log lines.
int ErrorNumber(CURLcode code, CURL* curl) {
    long osErrno = 0;
    if (curl != nullptr && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
        osErrno != 0 && code == CURLE_COULDNT_CONNECT) {
        return static_cast<int>(osErrno);
    }
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_CONNECT:
        return ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
        return ETIMEDOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return EPROTO;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return ECONNRESET;
    case CURLE_SEND_ERROR:
        return EPIPE;
    case CURLE_OUT_OF_MEMORY:
        return ENOMEM;
    case CURLE_ABORTED_BY_CALLBACK:
        return ECANCELED;
    case CURLE_TOO_MANY_REDIRECTS:
        return ELOOP;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return EPROTONOSUPPORT;
    case CURLE_URL_MALFORMAT:
        return EINVAL;
    default:
        return EIO;
    }
}

// The URL without its "http://" or "https://" prefix (compared with case).
std::string_view AfterScheme(std::string_view url) {
    if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else if (url.starts_with("https://")) {
        url.remove_prefix(8);
    }
    return url;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits "name:port" or "[address]:port". The port is honoured only when it
// is a decimal number from 1 to 65535; otherwise the whole text stays the
// host name (and is refused later if it is not a valid one).
void SplitHostPort(const std::string& hostPart, std::string& name, std::string& port) {
    name = hostPart;
    port.clear();
    const std::size_t colon = hostPart.rfind(':');
    if (colon == std::string::npos || colon + 1 >= hostPart.size() || colon + 6 < hostPart.size()) {
        return;
    }
    const bool bracketed = hostPart.front() == '[';
    if (bracketed ? hostPart[colon - 1] != ']' : hostPart.find(':') != colon) {
        return;
    }
    const std::string digits = hostPart.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return;
    }
    const long value = std::stol(digits);
    if (value < 1 || value > 65535) {
        return;
    }
    name = hostPart.substr(0, colon);
    port = digits;
}

// Whether a Content-Range value ("bytes N-M/T") starts at offset.
bool ContinuesAt(std::string_view range, uint64_t offset) {
    range = Trim(range);
    if (!StartsWithNoCase(range, "bytes ")) {
        return false;
    }
    range.remove_prefix(6);
    const std::size_t dash = range.find('-');
    const std::string_view first = range.substr(0, dash);
    if (dash == std::string_view::npos || first.empty() || first.size() > 19 ||
        first.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    return std::stoull(std::string(first)) == offset;
}

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlEasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// One call of the core: the request loop and the body, driven from libcurl's
// callbacks. Each perform is one request of the loop; the write callback sees
// the final response of that request and reads its body chunk by chunk.
class CTransfer {
public:
    CTransfer(IKVAMInternetAccessCB* callback, const InternetProxySettings* proxy,
              const std::string& downloadPath, uint32_t& status, const KVInternetTimeouts& timeouts,
              KVResume* resume)
        : m_callback(callback), m_proxy(proxy), m_downloadPath(downloadPath), m_status(status),
          m_timeouts(timeouts), m_resume(resume) {}

    bool Run(CURL* curl, std::string& response, bool& stored);

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnWrite(char* data, size_t size, size_t count, void* self);
    static int OnTransferInfo(void* self, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow);

    void ResetRequest();
    // Steps after a response arrived: the status code decides the loop.
    void HandleResponse(long code);
    // Logs the failure of a request that brought no response.
    void HandleNoResponse(CURLcode code);
    // Prepares reading the body of a 200 (or continuing 206) response.
    void StartBody(std::size_t available);
    // Opens the download file for the body: whole, or kept up to the
    // resume offset when the answer continues it.
    bool OpenFile();
    // Whether this request asked for the rest of a file.
    bool Resuming() const { return m_resume != nullptr && m_resume->AsksForRest(); }
    bool TakeChunk(const char* data, std::size_t size);
    void ReadFailed(int error);
    // Keeps why the transfer failed for LastTransferFailure.
    void RecordFailure() const;

    IKVAMInternetAccessCB* m_callback;
    const InternetProxySettings* m_proxy;
    const std::string& m_downloadPath;
    uint32_t& m_status;
    const KVInternetTimeouts& m_timeouts;
    KVResume* m_resume;
    CURL* m_curl = nullptr;

    // The request loop.
    bool m_result = true;
    bool m_done = false;
    long m_currentStatus = 0;
    long m_previousStatus = 0;

    // The current request.
    bool m_responseHandled = false;
    bool m_proxyAuthenticate = false;
    std::string m_location;
    // What the response says of the file it sends.
    std::string m_etag;
    std::string m_lastModified;
    bool m_acceptRanges = false;
    std::string m_contentRange;
    bool m_timedOut = false;
    // The last request's libcurl result and response status, for the
    // failure record.
    CURLcode m_lastCode = CURLE_OK;
    long m_lastResponse = 0;
    curl_off_t m_lastDownloaded = -1;
    curl_off_t m_lastUploaded = -1;
    std::chrono::steady_clock::time_point m_lastActivity;

    // The body.
    bool m_reading = false;
    bool m_cancelled = false;
    bool m_exception = false;
    int m_writeError = 0;
    std::unique_ptr<FILE, FileCloser> m_file;
    std::string m_text;
    uint64_t m_received = 0;
};

bool CTransfer::Run(CURL* curl, std::string& response, bool& stored) {
    m_curl = curl;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CTransfer::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CTransfer::OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CTransfer::OnTransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    while (!m_done) {
        ResetRequest();
        const CURLcode code = curl_easy_perform(curl);
        m_lastCode = code;
        if (m_exception) {
            break;
        }
        if (!m_responseHandled) {
            long responseCode = 0;
            long connectCode = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            // A proxy that refuses the tunnel of an HTTPS request answers the
            // CONNECT; its answer is the response of this request.
            if (responseCode == 0 && connectCode >= 300) {
                responseCode = connectCode;
            }
            if (code != CURLE_OK && responseCode == 0) {
                HandleNoResponse(code);
                continue;
            }
            HandleResponse(responseCode);
            if (m_reading) {
                StartBody(0);
            }
        }
        if (!m_reading) {
            continue;
        }
        m_reading = false;
        if (m_cancelled || !m_result) {
            continue;
        }
        if (m_writeError != 0) {
            ReadFailed(m_writeError);
        } else if (code != CURLE_OK) {
            ReadFailed(m_timedOut ? ETIMEDOUT : ErrorNumber(code, curl));
        }
        // Otherwise the last read returned no more data: the body is complete.
    }
    if (m_exception) {
        throw std::runtime_error("exception in a transfer callback");
    }

    if (m_file) {
        // What was written, as it stands once it is all on its way to the
        // disk: the caller may trust its own reading of the body while the
        // file stays so.
        if (m_resume != nullptr && m_result && std::fflush(m_file.get()) == 0) {
            m_resume->closed = platform::FileIdentity::Of(::fileno(m_file.get()));
        }
        m_file.reset();
        KV_LOG(m_callback, LOG_LEVEL_VERBOSE, kCore,
               "Closed download file, [%llu] total bytes downloaded.",
               static_cast<unsigned long long>(m_received));
    }
    if (!m_text.empty()) {
        std::erase(m_text, '%');
        response = m_text;
        stored = true;
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore, "Returning buffer data (%s).", response.c_str());
    }
    if (m_cancelled) {
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Progress call back indicated cancel download. Deleting partial download file <%s>.",
               m_downloadPath.c_str());
        std::error_code ignored;
        std::filesystem::remove(m_downloadPath, ignored);
    }
    RecordFailure();
    return m_result;
}

thread_local KVAMInternetAccess::TransferFailure t_lastFailure;

void CTransfer::RecordFailure() const {
    using KVAMInternetAccess::FailureCause;
    KVAMInternetAccess::TransferFailure failure;
    failure.httpStatus = m_lastResponse;
    const bool viaProxy = m_proxy != nullptr && m_proxy->bEnabled;
    if (m_result || m_cancelled) {
        // Nothing to explain.
    } else if (m_writeError != 0) {
        failure.cause = m_writeError == ENOSPC || m_writeError == EDQUOT ? FailureCause::DiskFull
                                                                         : FailureCause::Other;
        failure.text = std::strerror(m_writeError);
    } else if (m_lastResponse == 407 || (m_lastResponse == 401 && viaProxy)) {
        // Some proxies answer a refused login with 401; the update service
        // itself asks for none.
        failure.cause = FailureCause::ProxyRefused;
        failure.text = "the proxy refused the credentials with " + std::to_string(m_lastResponse);
    } else if (m_lastResponse >= 400) {
        failure.cause = FailureCause::ServiceError;
        failure.text = "the server answered " + std::to_string(m_lastResponse);
    } else if (m_timedOut) {
        failure.cause = FailureCause::ServiceUnreachable;
        failure.text = "no data arrived within the time limit";
    } else {
        failure.text = curl_easy_strerror(m_lastCode);
        switch (m_lastCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            failure.cause = FailureCause::ProxyUnreachable;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            failure.cause = FailureCause::HostUnknown;
            break;
        case CURLE_COULDNT_CONNECT:
            // Through a proxy, the connection that failed is the proxy's.
            failure.cause =
                viaProxy ? FailureCause::ProxyUnreachable : FailureCause::ServiceUnreachable;
            break;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            failure.cause = FailureCause::ServiceUnreachable;
            break;
        default:
            failure.cause = FailureCause::Other;
            break;
        }
    }
    t_lastFailure = failure;
}

void CTransfer::ResetRequest() {
    m_responseHandled = false;
    m_lastResponse = 0;
    m_proxyAuthenticate = false;
    m_location.clear();
    m_etag.clear();
    m_lastModified.clear();
    m_acceptRanges = false;
    m_contentRange.clear();
    m_timedOut = false;
    m_lastDownloaded = -1;
    m_lastUploaded = -1;
    m_lastActivity = std::chrono::steady_clock::now();
}

void CTransfer::HandleNoResponse(CURLcode code) {
    const int error = m_timedOut ? ETIMEDOUT : ErrorNumber(code, m_curl);
    // A request that never reached the transfer stage failed while
    // connecting, which is where the request is sent; later it failed while
    // waiting for the response.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(m_curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "WinHttpSendRequest returned [%s] GetLastError returned [%d].", TrueFalse(false),
               error);
    } else {
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "WinHttpSendRequest returned [%s] GetLastError returned [%d].", TrueFalse(true), 0);
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "WinHttpReceiveResponse returned [%s] GetLastError returned [%d].", TrueFalse(false),
               error);
    }
    KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
           "A WinHttp* call returned an error, GetLastError returned [%d].", error);
    m_result = false;
    KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
           "WinHttpQueryHeaders returned status [%ld], GetLastError = [%d] ", m_currentStatus,
           error);
    m_previousStatus = m_currentStatus;
    m_status = static_cast<uint32_t>(m_currentStatus);
    m_done = true;
}

void CTransfer::HandleResponse(long code) {
    m_responseHandled = true;
    m_lastResponse = code;
    KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
           "WinHttpSendRequest returned [%s] GetLastError returned [%d].", TrueFalse(true), 0);
    KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
           "WinHttpReceiveResponse returned [%s] GetLastError returned [%d].", TrueFalse(true), 0);
    m_currentStatus = code;
    KV_LOG(m_callback, LOG_LEVEL_VERBOSE, kCore, "WinHttpQueryHeaders returned [%s].",
           TrueFalse(true));

    switch (code) {
    case 200:
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Received HTTP_STATUS_OK response to WinHttpQueryHeaders.");
        m_done = true;
        break;
    case 206:
        // The rest of the file, when that is what was asked for and the
        // range starts where the file ends; anything else is a failure.
        m_done = true;
        if (Resuming() && ContinuesAt(m_contentRange, m_resume->offset)) {
            KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
                   "Received HTTP_STATUS_PARTIAL_CONTENT response to WinHttpQueryHeaders; the "
                   "download continues at byte [%llu].",
                   static_cast<unsigned long long>(m_resume->offset));
        } else {
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "Status code [%ld] with range <%s> does not continue the download file.", code,
                   m_contentRange.c_str());
            m_result = false;
        }
        break;
    case 407:
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Received HTTP_STATUS_PROXY_AUTH_REQ response to WinHttpQueryHeaders. The proxy "
               "requires authentication. Sending credentials.");
        if (!m_proxyAuthenticate) {
            // The proxy named no scheme at all; Basic is the only one sent
            // anyway, but there is nothing to answer.
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "GetLastError = [%d] calling WinHttpQueryAuthSchemes during Proxy "
                   "Authentication processing.",
                   ENODATA);
            m_result = false;
        } else if (m_proxy != nullptr && m_proxy->bEnabled) {
            const bool set = curl_easy_setopt(m_curl, CURLOPT_PROXYAUTH,
                                              static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
                             curl_easy_setopt(m_curl, CURLOPT_PROXYUSERNAME,
                                              m_proxy->strUserName.c_str()) == CURLE_OK &&
                             curl_easy_setopt(m_curl, CURLOPT_PROXYPASSWORD,
                                              m_proxy->strPassword.c_str()) == CURLE_OK;
            if (!set) {
                KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                       "WinHttpSetCredentials failed GetLastError returned [%d].", ENOMEM);
                m_result = false;
            }
        } else if (m_proxy != nullptr) {
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "Proxy server requested authentication and the Proxy is not enabled in the "
                   "configuration settings.");
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "Unable to send the user credentials to the Web service.");
        }
        if (m_previousStatus == 407 || !m_result) {
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "Authentication to proxy server failed, exiting.");
            m_result = false;
            m_done = true;
        }
        break;
    case 503:
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Received HTTP_STATUS_SERVICE_UNAVAIL response to WinHttpQueryHeaders.");
        m_result = false;
        m_done = true;
        break;
    default:
        KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
               "Status code [%ld] returned from WinHttpQueryHeaders while reading response from "
               "web service.",
               code);
        m_result = false;
        m_done = true;
        break;
    }
    m_previousStatus = m_currentStatus;
    m_status = static_cast<uint32_t>(m_currentStatus);
    if (!m_result) {
        m_done = true;
    }
    m_reading = m_done && m_result;
}

void CTransfer::StartBody(std::size_t available) {
    KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
           "WinHttpQueryDataAvailable returned [%zu] bytes available to read.", available);
    if (!m_downloadPath.empty()) {
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore, "Reading the data into file <%s>.",
               m_downloadPath.c_str());
        if (!OpenFile()) {
            KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
                   "Open of download file <%s> failed with error [%d]. Download not performed.",
                   m_downloadPath.c_str(), errno);
            m_result = false;
            return;
        }
        if (m_resume != nullptr) {
            m_resume->answerValidator = !m_etag.empty() ? m_etag : m_lastModified;
            m_resume->acceptsRanges = m_acceptRanges || m_currentStatus == 206;
            if (m_resume->onAnswer) {
                m_resume->onAnswer(*m_resume);
            }
        }
    }
}

bool CTransfer::OpenFile() {
    const bool continuing = m_currentStatus == 206;
    // Created or truncated as "wb+" does, but never through a symbolic link
    // planted at the path: the write would land wherever it points. A
    // continued file keeps its first bytes and loses whatever lay beyond.
    const int fd =
        ::open(m_downloadPath.c_str(),
               O_RDWR | O_CREAT | (continuing ? 0 : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (continuing) {
        struct stat info {};
        const auto offset = static_cast<off_t>(m_resume->offset);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < offset ||
            ::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
            const int error = errno != 0 ? errno : EINVAL;
            ::close(fd);
            errno = error;
            return false;
        }
        m_received = m_resume->offset;
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Continuing the download file <%s> after its first [%llu] bytes.",
               m_downloadPath.c_str(), static_cast<unsigned long long>(m_resume->offset));
    }
    if (m_resume != nullptr) {
        m_resume->continued = continuing;
    }
    m_file.reset(::fdopen(fd, continuing ? "rb+" : "wb+"));
    if (!m_file) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    std::setvbuf(m_file.get(), nullptr, _IOFBF, kFileBufferSize);
    return true;
}

bool CTransfer::TakeChunk(const char* data, std::size_t size) {
    if (m_file) {
        if (std::fwrite(data, 1, size, m_file.get()) != size) {
            m_writeError = errno != 0 ? errno : EIO;
            return false;
        }
    } else if (m_text.size() < kTextLimit) {
        m_text.append(data, std::min(size, kTextLimit - m_text.size()));
    }
    if (m_file && m_resume != nullptr && m_resume->onBody) {
        m_resume->onBody(data, size);
    }
    m_received += size;
    if (m_callback != nullptr && !m_callback->Progress(static_cast<uint32_t>(m_received))) {
        m_cancelled = true;
        KV_LOG(m_callback, LOG_LEVEL_TRACE, kCore,
               "Progress call back indicated cancel download. Stopping download.");
        m_result = false;
        m_status += 10000;
        return false;
    }
    return true;
}

void CTransfer::ReadFailed(int error) {
    KV_LOG(m_callback, LOG_LEVEL_ERROR, kCore,
           "WinHttpReadData() error <%d>. Download not completed successfully.", error);
    m_status = 503;
    m_result = false;
}

size_t CTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CTransfer*>(self);
    const std::string_view line(data, size * count);
    try {
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new response (a redirect, a proxy's answer to CONNECT, or the
            // final one) begins.
            transfer->m_proxyAuthenticate = false;
            transfer->m_location.clear();
            transfer->m_etag.clear();
            transfer->m_lastModified.clear();
            transfer->m_acceptRanges = false;
            transfer->m_contentRange.clear();
        } else if (StartsWithNoCase(line, "ETag:")) {
            transfer->m_etag = std::string(Trim(line.substr(5)));
        } else if (StartsWithNoCase(line, "Last-Modified:")) {
            transfer->m_lastModified = std::string(Trim(line.substr(14)));
        } else if (StartsWithNoCase(line, "Accept-Ranges:")) {
            transfer->m_acceptRanges = StartsWithNoCase(Trim(line.substr(14)), "bytes");
        } else if (StartsWithNoCase(line, "Content-Range:")) {
            transfer->m_contentRange = std::string(Trim(line.substr(14)));
        } else if (StartsWithNoCase(line, "Proxy-Authenticate:")) {
            transfer->m_proxyAuthenticate = true;
        } else if (StartsWithNoCase(line, "Location:")) {
            transfer->m_location = std::string(Trim(line.substr(9)));
        } else if (Trim(line).empty() && !transfer->m_location.empty()) {
            // A redirect from a secure page to a plain one is not followed:
            // the redirect itself becomes the response, so the caller sees
            // its status code and nothing goes out unencrypted.
            long code = 0;
            char* effective = nullptr;
            curl_easy_getinfo(transfer->m_curl, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_getinfo(transfer->m_curl, CURLINFO_EFFECTIVE_URL, &effective);
            if (code >= 300 && code < 400 && effective != nullptr &&
                StartsWithNoCase(effective, "https:") &&
                StartsWithNoCase(transfer->m_location, "http:")) {
                return 0;
            }
        }
    } catch (...) {
        transfer->m_exception = true;
        return 0;
    }
    return size * count;
}

size_t CTransfer::OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CTransfer*>(self);
    const std::size_t total = size * count;
    try {
        if (!transfer->m_responseHandled) {
            long code = 0;
            curl_easy_getinfo(transfer->m_curl, CURLINFO_RESPONSE_CODE, &code);
            transfer->HandleResponse(code);
            if (!transfer->m_reading) {
                // Only a 200 response has its body read.
                return CURL_WRITEFUNC_ERROR;
            }
            transfer->StartBody(total);
            if (!transfer->m_result) {
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (!transfer->m_reading || !transfer->m_result) {
            return CURL_WRITEFUNC_ERROR;
        }
        for (std::size_t offset = 0; offset < total; offset += kChunkSize) {
            if (!transfer->TakeChunk(data + offset, std::min(kChunkSize, total - offset))) {
                return CURL_WRITEFUNC_ERROR;
            }
        }
    } catch (...) {
        transfer->m_exception = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return total;
}

int CTransfer::OnTransferInfo(void* self, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow) {
    auto* transfer = static_cast<CTransfer*>(self);
    const auto now = std::chrono::steady_clock::now();
    // Until the connection stands, the connect time-out governs.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(transfer->m_curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || dlnow != transfer->m_lastDownloaded ||
        ulnow != transfer->m_lastUploaded) {
        transfer->m_lastDownloaded = dlnow;
        transfer->m_lastUploaded = ulnow;
        transfer->m_lastActivity = now;
        return 0;
    }
    const bool sending = ultotal > 0 && ulnow < ultotal;
    const auto limit = sending ? transfer->m_timeouts.send : transfer->m_timeouts.receive;
    if (now - transfer->m_lastActivity > limit) {
        transfer->m_timedOut = true;
        return 1;
    }
    return 0;
}

// The core without the entry checks; stored tells whether response was set.
bool InternetAccess(const std::string& requestUrl, const InternetProxySettings* proxy,
                    const std::string& downloadPath, IKVAMInternetAccessCB* callback,
                    std::string& response, bool& stored, uint32_t& status,
                    const KVInternetSettings& settings, KVResume* resume = nullptr) {
    status = 0;
    stored = false;
    std::string proxyName;
    if (proxy != nullptr) {
        if (proxy->bEnabled) {
            proxyName =
                proxy->strPort.empty() ? proxy->strServer : proxy->strServer + ":" + proxy->strPort;
            KV_LOG(callback, LOG_LEVEL_TRACE, kCore, "Proxy is enabled, using server name (%s).",
                   proxyName.c_str());
        }
    } else {
        KV_LOG(callback, LOG_LEVEL_VERBOSE, kCore, "No ProxySettings Proxy is not enabled.");
    }

    bool result = false;
    std::unique_ptr<CURL, CurlEasyDeleter> session;
    try {
        // The session: one easy handle with everything that does not depend
        // on the URL.
        net::CurlGlobalInit();
        session.reset(curl_easy_init());
        CURL* curl = session.get();
        bool opened = curl != nullptr;
        const auto set = [&](CURLoption option, auto value) {
            opened = opened && curl_easy_setopt(curl, option, value) == CURLE_OK;
        };
        set(CURLOPT_USERAGENT, kUserAgent);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        set(CURLOPT_PATH_AS_IS, 1L);
        if (!settings.caFile.empty()) {
            set(CURLOPT_CAINFO, settings.caFile.c_str());
        }
        // Without a named proxy the system's proxy settings (the proxy
        // variables of the environment) apply. A named proxy has no bypass
        // list: every request goes through it, whatever no_proxy says.
        if (!proxyName.empty()) {
            set(CURLOPT_PROXY, proxyName.c_str());
            set(CURLOPT_PROXYPORT, kDefaultProxyPort);
            set(CURLOPT_NOPROXY, "");
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.timeouts.connect.count()));
        if (!opened) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "WinHttpOpen failed error [%d]. Proxy server name is (%s). Returning false.",
                   curl == nullptr ? ENOMEM : EINVAL, proxyName.c_str());
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "Leaving KVInternetAccess after WinHttpOpen returning false.");
            return false;
        }
        const std::string loggedUrl = DoublePercent(requestUrl);
        KV_LOG(callback, LOG_LEVEL_TRACE, kCore,
               "WinHttpOpen returned valid handle, checking request url <%s>.", loggedUrl.c_str());

        // The URL is split by hand: a scheme prefix in lower case, the host up
        // to the first '/', the rest is the request path.
        const bool secure = requestUrl.starts_with("https://");
        const std::string_view rest = AfterScheme(requestUrl);
        std::string host;
        std::string path;
        const std::size_t slash = rest.find('/');
        if (slash != std::string_view::npos) {
            host = CutUtf8(rest.substr(0, slash), KVAMInternetAccess::kUrlPartLimit);
            path = CutUtf8(rest.substr(slash), KVAMInternetAccess::kUrlPartLimit);
        }
        if (host.empty()) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "Invalid RequestURL (%s) unable to retrieve server name.", loggedUrl.c_str());
            return false;
        }
        if (path.empty()) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "Invalid RequestURL (%s) unable to retrieve application request name.",
                   loggedUrl.c_str());
            return false;
        }

        // The connection: scheme, host and port. A port written in the host
        // part is honoured; otherwise the scheme's default applies.
        std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
        std::string hostName;
        std::string port;
        SplitHostPort(host, hostName, port);
        const bool connected =
            url != nullptr &&
            curl_url_set(url.get(), CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
            curl_url_set(url.get(), CURLUPART_HOST, hostName.c_str(), 0) == CURLUE_OK &&
            (port.empty() || curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK);
        if (!connected) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "WinHttpConnect to <%s> failed error [%d]. Request not performed.", host.c_str(),
                   url == nullptr ? ENOMEM : EINVAL);
            KV_LOG(callback, LOG_LEVEL_TRACE, kCore,
                   "Leaving KVInternetAccess after WinHttpConnect returning false.");
            return false;
        }
        KV_LOG(callback, LOG_LEVEL_TRACE, kCore, "WinHttpConnect to <%s> successful.",
               host.c_str());

        // The request: GET of the path (with its query).
        const std::string loggedPath = DoublePercent(path);
        const std::size_t question = path.find('?');
        const std::string pathOnly = path.substr(0, question);
        const bool requested =
            curl_url_set(url.get(), CURLUPART_PATH, pathOnly.c_str(), 0) == CURLUE_OK &&
            (question == std::string::npos ||
             curl_url_set(url.get(), CURLUPART_QUERY, path.c_str() + question + 1, 0) ==
                 CURLUE_OK) &&
            curl_easy_setopt(curl, CURLOPT_CURLU, url.get()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        if (!requested) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "WinHttpOpenRequest of <%s> failed error [%d]. Request not performed.",
                   loggedPath.c_str(), EINVAL);
            KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                   "Leaving KVInternetAccess after WinHttpOpenRequest returning false.");
            return false;
        }
        KV_LOG(callback, LOG_LEVEL_TRACE, kCore, "WinHttpOpenRequest <%s> successful.",
               loggedPath.c_str());

        // The rest of a file asks for its range, but only of the same file:
        // a server whose file changed since sends all of the new one.
        std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
        if (resume != nullptr) {
            resume->continued = false;
            resume->acceptsRanges = false;
            resume->answerValidator.clear();
            resume->closed.reset();
        }
        if (resume != nullptr && resume->AsksForRest()) {
            const std::string range = std::to_string(resume->offset) + "-";
            headers.reset(curl_slist_append(nullptr, ("If-Range: " + resume->validator).c_str()));
            if (!headers || curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
                curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) != CURLE_OK) {
                KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
                       "WinHttpAddRequestHeaders failed error [%d]. Request not performed.",
                       ENOMEM);
                return false;
            }
            KV_LOG(callback, LOG_LEVEL_TRACE, kCore, "Asking for the file from byte [%llu] on.",
                   static_cast<unsigned long long>(resume->offset));
        }

        CTransfer transfer(callback, proxy, downloadPath, status, settings.timeouts, resume);
        result = transfer.Run(curl, response, stored);
    } catch (...) {
        KV_LOG(callback, LOG_LEVEL_ERROR, kCore,
               "Caught an exception error [%d] trying to get data from internet. Request not "
               "performed.",
               errno);
        result = false;
    }
    session.reset();
    KV_LOG(callback, LOG_LEVEL_TRACE, kCore, "Leaving KVInternetAccess returning [%s].",
           TrueFalse(result));
    return result;
}

} // namespace

namespace KVAMInternetAccess {

std::string_view RequestPathOf(std::string_view url) {
    const std::string_view rest = AfterScheme(url);
    const std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

namespace {

bool ReadResult(const std::string& requestUrl, const InternetProxySettings* proxy,
                IKVAMInternetAccessCB* callback, std::string& response, bool& stored,
                uint32_t& status, const KVInternetSettings& settings) {
    stored = false;
    if (requestUrl.empty()) {
        KV_LOG(callback, LOG_LEVEL_ERROR, kReadContext,
               "Request URL is empty. Unable to request data from internet server.");
        return false;
    }
    const std::string loggedUrl = DoublePercent(requestUrl);
    KV_LOG(callback, LOG_LEVEL_TRACE, kReadContext, "KVPostURLReadResult Request URL is (%s).",
           loggedUrl.c_str());
    return InternetAccess(requestUrl, proxy, std::string(), callback, response, stored, status,
                          settings);
}

} // namespace

bool KVPostURLReadResult(const std::string& requestUrl, const InternetProxySettings* proxy,
                         IKVAMInternetAccessCB* callback, std::string& response, uint32_t& status,
                         const KVInternetSettings& settings) {
    try {
        bool stored = false;
        return ReadResult(requestUrl, proxy, callback, response, stored, status, settings);
    } catch (...) {
        return false;
    }
}

bool KVPostURLReadResultText(const std::string& requestUrl, const InternetProxySettings* proxy,
                             IKVAMInternetAccessCB* callback, std::string& responseText,
                             uint32_t& status, const KVInternetSettings& settings) {
    try {
        std::string bytes;
        bool stored = false;
        const bool result =
            ReadResult(requestUrl, proxy, callback, bytes, stored, status, settings);
        if (stored) {
            responseText = BytesToText(bytes);
        }
        return result;
    } catch (...) {
        return false;
    }
}

bool KVPostURLSaveToFile(const std::string& requestUrl, const InternetProxySettings* proxy,
                         const std::string& downloadPath, IKVAMInternetAccessCB* callback,
                         uint32_t& status, const KVInternetSettings& settings, KVResume* resume) {
    try {
        if (downloadPath.empty()) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kSaveContext,
                   "Download path is empty. Unable to request data from internet server.");
            return false;
        }
        if (requestUrl.empty()) {
            KV_LOG(callback, LOG_LEVEL_ERROR, kSaveContext,
                   "Request URL is empty. Cannot request data from internet server.");
            return false;
        }
        const std::string loggedUrl = DoublePercent(requestUrl);
        KV_LOG(callback, LOG_LEVEL_TRACE, kSaveContext, "KVPostURLSaveToFile Request URL is (%s).",
               loggedUrl.c_str());
        std::string unused;
        bool stored = false;
        return InternetAccess(requestUrl, proxy, downloadPath, callback, unused, stored, status,
                              settings, resume);
    } catch (...) {
        return false;
    }
}

bool KVInternetAccess(const std::string& requestUrl, const InternetProxySettings* proxy,
                      const std::string& downloadPath, IKVAMInternetAccessCB* callback,
                      std::string& response, uint32_t& status, const KVInternetSettings& settings) {
    try {
        bool stored = false;
        return InternetAccess(requestUrl, proxy, downloadPath, callback, response, stored, status,
                              settings);
    } catch (...) {
        return false;
    }
}

TransferFailure LastTransferFailure() {
    return t_lastFailure;
}

void ClearTransferFailure() {
    t_lastFailure = {};
}

void SetTransferFailure(TransferFailure failure) {
    t_lastFailure = std::move(failure);
}

bool IsTransient(const TransferFailure& failure) {
    switch (failure.cause) {
    case FailureCause::ServiceUnreachable:
    case FailureCause::HostUnknown:
    case FailureCause::ProxyUnreachable:
        return true;
    case FailureCause::ServiceError:
        return failure.httpStatus >= 500 && failure.httpStatus <= 599;
    default:
        return false;
    }
}

} // namespace KVAMInternetAccess
