#include "net/KVWinHttp.h"

#include "log/Log.h"
#include "net/CurlGlobal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <unistd.h>

namespace KVWinHttp {

namespace {

constexpr char kSystem[] = "KVWinHttp";
constexpr char kSessionContext[] = "KVWinHttp::CKVWinHttpSession::Initialize";
constexpr char kConnectionContext[] = "KVWinHttp::CKVWinHttpConnection::Initialize";
constexpr char kCallbackContext[] =
    "KVWinHttp::CKVWinHttpRequest<class KVWinHttp::CKVTransferBufferRequest>::OnCallback";
constexpr char kHeadersContext[] = "KVWinHttp::CKVWinHttpRequest<class "
                                   "KVWinHttp::CKVTransferBufferRequest>::OnHeadersAvailable";

constexpr char kUserAgent[] = "Kelvane";
// The usual limits of an HTTP client: a connection must be made within a
// minute, and a transfer that moves nothing for half a minute has failed.
constexpr long kConnectTimeoutMs = 60000;
constexpr long kStallTimeoutSeconds = 30;
// Consumed reply bytes are dropped from the front of the buffer once this
// many have piled up.
constexpr size_t kCompactThreshold = 64 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) ==
                      (y >= 'A' && y <= 'Z' ? y + ('a' - 'A') : y);
           });
}

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// An HTTP method is a token; anything else could smuggle text into the request line.
bool IsToken(const std::string& text) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

// A host name or address as a URL may carry it: no blanks, no control
// characters and none of the characters that end the authority part.
bool IsHostName(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
               std::string_view("/\\?#@[]").find(c) != std::string_view::npos;
    });
}

// An IPv6 address goes into a URL in brackets.
std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The errno-like code of a transfer that failed with code; osErrno is the
// system's error of the last socket call, when libcurl kept one.
uint32_t ErrnoOf(CURLcode code, long osErrno) {
    const bool haveOsErrno = osErrno > 0 && osErrno <= 0xFFFF;
    switch (code) {
    case CURLE_OK:
        // The transfer ended without what the exchange waited for.
        return EPROTO;
    case CURLE_COULDNT_CONNECT:
        return haveOsErrno ? static_cast<uint32_t>(osErrno) : ECONNREFUSED;
    case CURLE_SEND_ERROR:
        return haveOsErrno ? static_cast<uint32_t>(osErrno) : EPIPE;
    case CURLE_RECV_ERROR:
        return haveOsErrno ? static_cast<uint32_t>(osErrno) : ECONNRESET;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return ECONNRESET;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
        return ETIMEDOUT;
    case CURLE_OUT_OF_MEMORY:
        return ENOMEM;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return EINVAL;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
        return ECANCELED;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return EPROTO;
    default:
        return EIO;
    }
}

// One header block of a reply: the status line's code and the header fields.
struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* Find(std::string_view name) const {
        for (const auto& [fieldName, value] : headers) {
            if (EqualsNoCase(fieldName, name)) {
                return &value;
            }
        }
        return nullptr;
    }
};

uint32_t SchemeBit(std::string_view scheme) {
    if (EqualsNoCase(scheme, "Basic")) {
        return WINHTTP_AUTH_SCHEME_BASIC;
    }
    if (EqualsNoCase(scheme, "NTLM")) {
        return WINHTTP_AUTH_SCHEME_NTLM;
    }
    if (EqualsNoCase(scheme, "Passport1.4")) {
        return WINHTTP_AUTH_SCHEME_PASSPORT;
    }
    if (EqualsNoCase(scheme, "Digest")) {
        return WINHTTP_AUTH_SCHEME_DIGEST;
    }
    if (EqualsNoCase(scheme, "Negotiate")) {
        return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    }
    return 0;
}

// The schemes that the Proxy-Authenticate fields of a reply offer. A field may
// hold several challenges separated by commas; each starts with the scheme
// name, and the commas between its own parameters (name=value, values
// possibly quoted) do not start a new one.
uint32_t ProxyAuthSchemes(const ResponseHead& head) {
    uint32_t schemes = 0;
    for (const auto& [name, value] : head.headers) {
        if (!EqualsNoCase(name, "Proxy-Authenticate")) {
            continue;
        }
        std::vector<std::string_view> pieces;
        bool quoted = false;
        size_t start = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
                quoted = !quoted;
            } else if (value[i] == ',' && !quoted) {
                pieces.push_back(std::string_view(value).substr(start, i - start));
                start = i + 1;
            }
        }
        pieces.push_back(std::string_view(value).substr(start));
        for (std::string_view piece : pieces) {
            piece = Trim(piece);
            const size_t end = piece.find_first_of(" \t=");
            const std::string_view token = piece.substr(0, end);
            const size_t next =
                end == std::string_view::npos ? end : piece.find_first_not_of(" \t", end);
            const bool isParameter = next != std::string_view::npos && piece[next] == '=';
            if (!token.empty() && !isParameter) {
                schemes |= SchemeBit(token);
            }
        }
    }
    return schemes;
}

// Where a request goes and how.
struct TransferTarget {
    std::string url;
    std::string verb;
    std::string proxyUrl; // empty: the system's proxy configuration
    std::string caFile;   // empty: the system's certificate store
};

} // namespace

// One HTTP exchange on a libcurl handle, driven by a thread of its own. The
// thread runs the multi interface and turns what libcurl reports (connection
// ready, body bytes taken, header lines, body bytes received, end of the
// transfer) into the status notifications, one at a time and in their fixed
// order. The request answers a notification by calling one of the operations
// below (write a chunk, ask for the response, read a chunk); they only record
// what is wanted, and the thread carries it out before it sends the next
// notification. So notifications never nest, and libcurl is never called from
// inside its own callbacks.
//
// Everything except Open, the first Send and Close belongs to the transfer
// thread once it runs; the operations are for the status callback only.
class CKVHttpTransfer {
public:
    CKVHttpTransfer() = default;
    ~CKVHttpTransfer() { Close(); }
    CKVHttpTransfer(const CKVHttpTransfer&) = delete;
    CKVHttpTransfer& operator=(const CKVHttpTransfer&) = delete;

    uint32_t Open(const TransferTarget& target, PFN_STATUS_CALLBACK pfnStatus);
    // The first call (from the caller) starts the transfer thread. A call from
    // the status callback, once the reply's headers have been handled, sends
    // the request again on a new transfer.
    uint32_t Send(uint32_t totalLength, void* context);
    uint32_t WriteData(const char* data, uint32_t length);
    uint32_t ReceiveResponse();
    uint32_t QueryDataAvailable();
    uint32_t ReadData(char* buffer, uint32_t length);
    uint32_t QueryStatusCode(uint32_t& status) const;
    uint32_t QueryContentLength(uint32_t& length) const;
    uint32_t QueryAuthSchemes(uint32_t& supported) const;
    uint32_t SetProxyCredentials(const std::string& user, const std::string& password);

    bool OnTransferThread() const { return t_current == this; }
    // Stops the transfer: no notification is sent any more.
    void Cancel();
    // Stops the transfer, waits for its thread and releases the handles.
    void Close();

private:
    enum class Op { None, Send, Write, Receive, QueryData, Read };

    void Run();
    void Pump();
    bool Step();
    void Dispatch(uint32_t status, void* info = nullptr, uint32_t length = 0);
    void Fail(uintptr_t api);
    // True once libcurl's callbacks should stop the transfer: it was
    // cancelled, is about to be replaced, or the exchange has ended.
    bool Stale() const { return m_cancel.load() || m_resend || m_op == Op::None; }
    bool ConfigureBody(uint32_t totalLength);
    void CollectResult();
    void Restart();
    void OnHeaderLine(std::string_view line);

    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* self);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int PrereqCallback(void* self, char*, char*, int, int);
    static int CloseSocketCallback(void* self, curl_socket_t socket);

    static thread_local CKVHttpTransfer* t_current;

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headerList = nullptr;
    bool m_added = false;
    TransferTarget m_target;
    PFN_STATUS_CALLBACK m_pfnStatus = nullptr;
    void* m_context = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    bool m_started = false;

    // The step the request asked for last and the transfer still owes it.
    Op m_op = Op::None;
    bool m_resend = false;
    uint32_t m_total = 0;  // body bytes announced for this send
    uint64_t m_staged = 0; // body bytes the request has written so far
    std::string m_upload;  // the chunk being written
    size_t m_uploadPos = 0;
    std::string m_download; // reply bytes not yet read by the request
    size_t m_downloadPos = 0;
    char* m_readTarget = nullptr;
    uint32_t m_readMax = 0;

    // The current attempt.
    bool m_prereq = false; // the connection is ready and the request goes out
    bool m_receivingDispatched = false;
    ResponseHead m_block;       // the header block being received
    ResponseHead m_tunnelReply; // the proxy's answer to a tunnel request
    ResponseHead m_response;    // the final reply's header block
    bool m_responseReady = false;
    bool m_transferDone = false;
    CURLcode m_curlCode = CURLE_OK;
    long m_osErrno = 0;

    bool m_reachedServer = false;
    bool m_socketClosed = false;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    bool m_proxyCredentials = false;
};

thread_local CKVHttpTransfer* CKVHttpTransfer::t_current = nullptr;

uint32_t CKVHttpTransfer::Open(const TransferTarget& target, PFN_STATUS_CALLBACK pfnStatus) {
    net::CurlGlobalInit();
    CURLU* url = curl_url();
    if (url == nullptr) {
        return ENOMEM;
    }
    const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, target.url.c_str(), 0);
    curl_url_cleanup(url);
    if (parsed != CURLUE_OK) {
        return EINVAL;
    }

    m_target = target;
    m_pfnStatus = pfnStatus;
    m_easy = curl_easy_init();
    m_multi = curl_multi_init();
    if (m_easy == nullptr || m_multi == nullptr) {
        return ENOMEM;
    }
    // No content type of our own (the body is whatever the caller made it) and
    // no "Expect: 100-continue" pause before the body.
    for (const char* header : {"Content-Type:", "Expect:"}) {
        curl_slist* list = curl_slist_append(m_headerList, header);
        if (list == nullptr) {
            return ENOMEM;
        }
        m_headerList = list;
    }

    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(m_easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, m_target.url.c_str());
    // Only HTTP, and no redirects: a POST that is redirected ends with the
    // redirect's status instead of going to another place.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_HTTPHEADER, m_headerList);
    // Certificates are always verified.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_target.caFile.empty()) {
        set(CURLOPT_CAINFO, m_target.caFile.c_str());
    }
    if (!m_target.proxyUrl.empty()) {
        set(CURLOPT_PROXY, m_target.proxyUrl.c_str());
        set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // A named proxy has no bypass list: every request goes through it.
        set(CURLOPT_NOPROXY, "");
    }
    // One exchange per handle: the connection closes when it ends.
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, kStallTimeoutSeconds);
    set(CURLOPT_READFUNCTION, &CKVHttpTransfer::ReadCallback);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_HEADERFUNCTION, &CKVHttpTransfer::HeaderCallback);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CKVHttpTransfer::WriteCallback);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PREREQFUNCTION, &CKVHttpTransfer::PrereqCallback);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, &CKVHttpTransfer::CloseSocketCallback);
    set(CURLOPT_CLOSESOCKETDATA, this);
    return ok ? 0 : EINVAL;
}

bool CKVHttpTransfer::ConfigureBody(uint32_t totalLength) {
    const std::string& verb = m_target.verb;
    CURLcode result = CURLE_OK;
    if (verb == "HEAD" && totalLength == 0) {
        result = curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
    } else if (verb == "GET" && totalLength == 0) {
        result = curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
    } else {
        // Every method with a body goes out as a POST whose body comes from
        // the read callback, with the method's own name on the request line.
        result = curl_easy_setopt(m_easy, CURLOPT_POST, 1L);
        if (result == CURLE_OK) {
            result = curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                      static_cast<curl_off_t>(totalLength));
        }
        if (result == CURLE_OK && verb != "POST") {
            result = curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }
    }
    return result == CURLE_OK;
}

uint32_t CKVHttpTransfer::Send(uint32_t totalLength, void* context) {
    if (m_easy == nullptr || m_cancel.load()) {
        return EBADF;
    }
    if (m_started) {
        // Sending again is an answer to the reply's headers.
        if (!OnTransferThread() || m_op != Op::None || !m_responseReady) {
            return EINVAL;
        }
        m_total = totalLength;
        m_context = context;
        m_resend = true;
        m_op = Op::Send;
        return 0;
    }
    if (!ConfigureBody(totalLength)) {
        return EINVAL;
    }
    m_total = totalLength;
    m_context = context;
    m_op = Op::Send;
    m_started = true;
    try {
        m_thread = std::thread(&CKVHttpTransfer::Run, this);
    } catch (...) {
        m_started = false;
        m_op = Op::None;
        return EAGAIN;
    }
    return 0;
}

uint32_t CKVHttpTransfer::WriteData(const char* data, uint32_t length) {
    if (!OnTransferThread() || m_op != Op::None || data == nullptr || length == 0 ||
        m_staged + length > m_total) {
        return EINVAL;
    }
    try {
        m_upload.assign(data, length);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    m_uploadPos = 0;
    m_staged += length;
    m_op = Op::Write;
    return 0;
}

uint32_t CKVHttpTransfer::ReceiveResponse() {
    if (!OnTransferThread() || m_op != Op::None || m_staged != m_total) {
        return EINVAL;
    }
    m_op = Op::Receive;
    return 0;
}

uint32_t CKVHttpTransfer::QueryDataAvailable() {
    if (!OnTransferThread() || m_op != Op::None || !m_responseReady) {
        return EINVAL;
    }
    m_op = Op::QueryData;
    return 0;
}

uint32_t CKVHttpTransfer::ReadData(char* buffer, uint32_t length) {
    if (!OnTransferThread() || m_op != Op::None || !m_responseReady || buffer == nullptr ||
        length == 0) {
        return EINVAL;
    }
    m_readTarget = buffer;
    m_readMax = length;
    m_op = Op::Read;
    return 0;
}

uint32_t CKVHttpTransfer::QueryStatusCode(uint32_t& status) const {
    if (!m_responseReady) {
        return EINVAL;
    }
    status = static_cast<uint32_t>(m_response.status);
    return 0;
}

uint32_t CKVHttpTransfer::QueryContentLength(uint32_t& length) const {
    const std::string* value = m_responseReady ? m_response.Find("Content-Length") : nullptr;
    if (value == nullptr || value->empty() || value->size() > 10 ||
        value->find_first_not_of("0123456789") != std::string::npos) {
        return ENOENT;
    }
    const unsigned long long number = std::stoull(*value);
    if (number > UINT32_MAX) {
        return ERANGE;
    }
    length = static_cast<uint32_t>(number);
    return 0;
}

uint32_t CKVHttpTransfer::QueryAuthSchemes(uint32_t& supported) const {
    const uint32_t schemes = m_responseReady ? ProxyAuthSchemes(m_response) : 0;
    if (schemes == 0) {
        return ENOENT;
    }
    supported = schemes;
    return 0;
}

uint32_t CKVHttpTransfer::SetProxyCredentials(const std::string& user,
                                              const std::string& password) {
    if (!OnTransferThread()) {
        return EINVAL;
    }
    try {
        m_proxyUser = user;
        m_proxyPassword = password;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    m_proxyCredentials = true;
    return 0;
}

void CKVHttpTransfer::Cancel() {
    m_cancel.store(true);
}

void CKVHttpTransfer::Close() {
    if (m_thread.joinable()) {
        m_cancel.store(true);
        if (OnTransferThread()) {
            // From inside a notification the thread cannot wait for itself;
            // it stops once the notification returns and is joined later.
            return;
        }
        curl_multi_wakeup(m_multi);
        m_thread.join();
    }
    if (m_added) {
        curl_multi_remove_handle(m_multi, m_easy);
        m_added = false;
    }
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
    if (m_easy != nullptr) {
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    curl_slist_free_all(m_headerList);
    m_headerList = nullptr;
}

void CKVHttpTransfer::Run() {
    t_current = this;
    m_added = curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
    if (!m_added) {
        m_transferDone = true;
        m_curlCode = CURLE_OUT_OF_MEMORY;
    }
    while (!m_cancel.load()) {
        int running = 0;
        if (m_added && curl_multi_perform(m_multi, &running) != CURLM_OK && !m_transferDone) {
            m_transferDone = true;
            m_curlCode = CURLE_OUT_OF_MEMORY;
        }
        CollectResult();
        Pump();
        if (m_cancel.load()) {
            break;
        }
        if (m_resend) {
            Restart();
            continue;
        }
        if (m_op == Op::None) {
            break; // the exchange has ended
        }
        curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
    }
    if (m_added) {
        // Ends a transfer that is still running; the connection closes with it.
        curl_multi_remove_handle(m_multi, m_easy);
        m_added = false;
    }
    if (m_reachedServer && m_socketClosed) {
        Dispatch(WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION);
        Dispatch(WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED);
    }
    t_current = nullptr;
}

void CKVHttpTransfer::CollectResult() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != m_easy) {
            continue;
        }
        m_transferDone = true;
        m_curlCode = message->data.result;
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &m_osErrno);
        if (m_curlCode != CURLE_OK && !m_prereq && !m_responseReady) {
            // A proxy that refused to open the tunnel for an https request
            // answered in place of the server; its reply (a 407 above all)
            // stands for the response.
            long connectCode = 0;
            curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode >= 300 && m_tunnelReply.status == connectCode) {
                m_response = std::move(m_tunnelReply);
                m_responseReady = true;
                m_reachedServer = true;
            }
        }
    }
}

void CKVHttpTransfer::Restart() {
    curl_multi_remove_handle(m_multi, m_easy);
    m_added = false;
    m_resend = false;
    m_staged = 0;
    m_upload.clear();
    m_uploadPos = 0;
    m_download.clear();
    m_downloadPos = 0;
    m_prereq = false;
    m_receivingDispatched = false;
    m_block = {};
    m_tunnelReply = {};
    m_response = {};
    m_responseReady = false;
    m_transferDone = false;
    m_curlCode = CURLE_OK;
    m_osErrno = 0;
    bool ok = ConfigureBody(m_total);
    if (ok && m_proxyCredentials) {
        ok = curl_easy_setopt(m_easy, CURLOPT_PROXYUSERNAME, m_proxyUser.c_str()) == CURLE_OK &&
             curl_easy_setopt(m_easy, CURLOPT_PROXYPASSWORD, m_proxyPassword.c_str()) == CURLE_OK &&
             curl_easy_setopt(m_easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC) == CURLE_OK;
    }
    if (ok) {
        m_added = curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
    }
    if (!m_added) {
        m_transferDone = true;
        m_curlCode = ok ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    }
}

void CKVHttpTransfer::Pump() {
    while (!m_cancel.load() && Step()) {
    }
}

// Sends the next notification that the state of the transfer allows; false
// when the transfer has to make progress first.
bool CKVHttpTransfer::Step() {
    switch (m_op) {
    case Op::None:
        return false;

    case Op::Send:
        if (m_resend) {
            return false; // the thread starts the new transfer first
        }
        if (!m_prereq && !m_responseReady) {
            if (!m_transferDone) {
                return false;
            }
            Fail(API_SEND_REQUEST);
            return true;
        }
        Dispatch(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST);
        Dispatch(WINHTTP_CALLBACK_STATUS_REQUEST_SENT);
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
        return true;

    case Op::Write: {
        // A chunk is written once libcurl has taken all of it. When the
        // server has answered before the whole body went out (libcurl then
        // stops sending), the remaining writes complete at once so that the
        // answer is still handled in order.
        if (m_uploadPos < m_upload.size() && !m_responseReady) {
            if (!m_transferDone) {
                return false;
            }
            Fail(API_WRITE_DATA);
            return true;
        }
        uint32_t written = static_cast<uint32_t>(m_upload.size());
        m_upload.clear();
        m_uploadPos = 0;
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, sizeof written);
        return true;
    }

    case Op::Receive:
        if (!m_receivingDispatched) {
            m_receivingDispatched = true;
            Dispatch(WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE);
            return true;
        }
        if (!m_responseReady) {
            if (!m_transferDone) {
                return false;
            }
            Fail(API_RECEIVE_RESPONSE);
            return true;
        }
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED);
        Dispatch(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
        return true;

    case Op::QueryData: {
        uint32_t available =
            static_cast<uint32_t>(std::min<size_t>(m_download.size() - m_downloadPos, UINT32_MAX));
        if (available == 0 && !m_transferDone) {
            return false;
        }
        if (available == 0 && m_curlCode != CURLE_OK) {
            Fail(API_QUERY_DATA_AVAILABLE);
            return true;
        }
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &available, sizeof available);
        return true;
    }

    case Op::Read: {
        const size_t available = m_download.size() - m_downloadPos;
        if (available == 0) {
            if (!m_transferDone) {
                return false;
            }
            if (m_curlCode != CURLE_OK) {
                Fail(API_READ_DATA);
                return true;
            }
        }
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(available, m_readMax));
        std::memcpy(m_readTarget, m_download.data() + m_downloadPos, length);
        m_downloadPos += length;
        if (m_downloadPos == m_download.size()) {
            m_download.clear();
            m_downloadPos = 0;
        } else if (m_downloadPos >= kCompactThreshold) {
            m_download.erase(0, m_downloadPos);
            m_downloadPos = 0;
        }
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, m_readTarget, length);
        return true;
    }
    }
    return false;
}

void CKVHttpTransfer::Dispatch(uint32_t status, void* info, uint32_t length) {
    if (!m_cancel.load() && m_pfnStatus != nullptr) {
        m_pfnStatus(m_context, status, info, length);
    }
}

void CKVHttpTransfer::Fail(uintptr_t api) {
    m_op = Op::None;
    WINHTTP_ASYNC_RESULT result{
        api, static_cast<uint32_t>(HRESULT_FROM_WIN32(ErrnoOf(m_curlCode, m_osErrno)))};
    Dispatch(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
}

void CKVHttpTransfer::OnHeaderLine(std::string_view line) {
    if (m_responseReady) {
        return; // trailer fields of a chunked reply
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
        m_block = {};
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') {
                    status = 0;
                    break;
                }
                status = status * 10 + (line[i] - '0');
            }
            m_block.status = status;
        }
        return;
    }
    if (line.empty()) {
        if (m_block.status >= 200) {
            // Before the connection is ready only a proxy's answer to a tunnel
            // request can arrive; after it, the first final block is the reply.
            if (m_prereq) {
                m_response = std::move(m_block);
                m_responseReady = true;
            } else {
                m_tunnelReply = std::move(m_block);
            }
        }
        m_block = {};
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !m_block.headers.empty()) {
        m_block.headers.back().second.append(" ").append(Trim(line));
        return;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        m_block.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
    }
}

size_t CKVHttpTransfer::ReadCallback(char* buffer, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CKVHttpTransfer*>(self);
    try {
        transfer->Pump();
        if (transfer->Stale()) {
            return CURL_READFUNC_ABORT;
        }
        if (transfer->m_op != Op::Write) {
            return 0;
        }
        const size_t length =
            std::min(size * count, transfer->m_upload.size() - transfer->m_uploadPos);
        std::memcpy(buffer, transfer->m_upload.data() + transfer->m_uploadPos, length);
        transfer->m_uploadPos += length;
        return length;
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

size_t CKVHttpTransfer::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CKVHttpTransfer*>(self);
    const size_t length = size * count;
    try {
        if (transfer->Stale()) {
            return 0;
        }
        transfer->OnHeaderLine(std::string_view(data, length));
        transfer->Pump();
        return transfer->Stale() ? 0 : length;
    } catch (...) {
        return 0;
    }
}

size_t CKVHttpTransfer::WriteCallback(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<CKVHttpTransfer*>(self);
    const size_t length = size * count;
    try {
        if (transfer->Stale()) {
            return 0;
        }
        transfer->m_download.append(data, length);
        transfer->Pump();
        return transfer->Stale() ? 0 : length;
    } catch (...) {
        return 0;
    }
}

int CKVHttpTransfer::PrereqCallback(void* self, char*, char*, int, int) {
    auto* transfer = static_cast<CKVHttpTransfer*>(self);
    try {
        if (transfer->Stale()) {
            return CURL_PREREQFUNC_ABORT;
        }
        transfer->m_prereq = true;
        transfer->m_reachedServer = true;
        transfer->Pump();
        return transfer->Stale() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
    } catch (...) {
        return CURL_PREREQFUNC_ABORT;
    }
}

int CKVHttpTransfer::CloseSocketCallback(void* self, curl_socket_t socket) {
    static_cast<CKVHttpTransfer*>(self)->m_socketClosed = true;
    return ::close(socket);
}

// ---------------------------------------------------------------------------

CKVWinHttpSession::CKVWinHttpSession() = default;
CKVWinHttpSession::~CKVWinHttpSession() {
    Close();
}

HRESULT CKVWinHttpSession::Initialize(const InternetProxySettings* pProxySettings,
                                      uint32_t dwFlags) {
    m_bOpen = false;
    uint32_t error = 0;
    try {
        m_proxySettings = InternetProxySettings();
        m_strProxyName.clear();
        const bool named = pProxySettings != nullptr && pProxySettings->bEnabled;
        if (named) {
            m_proxySettings = *pProxySettings;
            // Joined as "%s:%s" even when the port is empty.
            m_strProxyName = m_proxySettings.strServer + ":" + m_proxySettings.strPort;
        }
        // The wrapper works asynchronously only.
        if (dwFlags != WINHTTP_FLAG_ASYNC) {
            error = EINVAL;
        } else if (named &&
                   (!IsHostName(m_proxySettings.strServer) ||
                    m_proxySettings.strPort.find_first_not_of("0123456789") != std::string::npos)) {
            error = EINVAL;
        }
        if (error == 0) {
            net::CurlGlobalInit();
            m_bOpen = true;
        }
        if (!named) {
            if (m_bOpen) {
                LogMessage(LOG_LEVEL_TRACE, kSystem, kSessionContext,
                           "Opened session without proxy");
                return S_OK;
            }
            LogMessage(LOG_LEVEL_ERROR, kSystem, kSessionContext,
                       "Failed opening session without proxy");
            return HRESULT_FROM_WIN32(error);
        }
        if (m_bOpen) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kSessionContext,
                       "Opened session with proxy: proxy server=%s",
                       m_proxySettings.strServer.c_str());
            return S_OK;
        }
        LogMessage(LOG_LEVEL_ERROR, kSystem, kSessionContext,
                   "Failed opening session with proxy: proxy server=%s",
                   m_proxySettings.strServer.c_str());
        return HRESULT_FROM_WIN32(error);
    } catch (const std::bad_alloc&) {
        m_bOpen = false;
        return HRESULT_FROM_WIN32(ENOMEM);
    }
}

void CKVWinHttpSession::Close() {
    m_bOpen = false;
}

CKVWinHttpConnection::CKVWinHttpConnection() = default;
CKVWinHttpConnection::~CKVWinHttpConnection() {
    Close();
}

HRESULT CKVWinHttpConnection::Initialize(const std::string& strServerName, uint16_t nPort,
                                         CKVWinHttpSession* pSession) {
    m_bOpen = false;
    try {
        m_pSession = pSession;
        m_strServerName = strServerName;
        m_nPort = nPort;
        uint32_t error = 0;
        if (pSession == nullptr || !pSession->IsOpen()) {
            error = EBADF;
        } else if (!IsHostName(strServerName)) {
            error = EINVAL;
        }
        if (error != 0) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kConnectionContext,
                       "Failed opening connection: server=%s, port=%d", strServerName.c_str(),
                       static_cast<int>(nPort));
            return HRESULT_FROM_WIN32(error);
        }
        m_bOpen = true;
        LogMessage(LOG_LEVEL_TRACE, kSystem, kConnectionContext,
                   "Opened connection: server=%s, port=%d", strServerName.c_str(),
                   static_cast<int>(nPort));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
}

void CKVWinHttpConnection::Close() {
    m_bOpen = false;
}

// ---------------------------------------------------------------------------

template <typename T>
CKVWinHttpRequest<T>::CKVWinHttpRequest() = default;

template <typename T>
CKVWinHttpRequest<T>::~CKVWinHttpRequest() {
    Close();
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::Initialize(const std::string& strObjectPath,
                                         CKVWinHttpConnection* pConnection,
                                         const std::string& strVerb, void* pContext,
                                         uint32_t dwFlags) {
    Close();
    m_nState.store(KVWINHTTP_STATE_NEW);
    m_hrResult.store(S_OK);
    m_bFinalResult = false;
    m_bProxyCredentialsSent = false;
    m_dwBodyLength = 0;
    m_dwContentLength = 0;
    m_dwBytesWritten = 0;
    m_dwLastWrite = 0;
    m_dwBytesRead = 0;
    m_pConnection = pConnection;
    m_pContext = pContext;

    if (pConnection == nullptr || !pConnection->IsOpen() || pConnection->GetSession() == nullptr ||
        !pConnection->GetSession()->IsOpen()) {
        return HRESULT_FROM_WIN32(EBADF);
    }
    if (!IsToken(strVerb) || (dwFlags & ~WINHTTP_FLAG_SECURE) != 0) {
        return HRESULT_FROM_WIN32(EINVAL);
    }
    try {
        const CKVWinHttpSession& session = *pConnection->GetSession();
        m_proxySettings = session.GetProxySettings();

        const bool secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
        const uint16_t port = pConnection->GetPort() != INTERNET_DEFAULT_PORT
                                  ? pConnection->GetPort()
                                  : static_cast<uint16_t>(secure ? 443 : 80);
        TransferTarget target;
        target.url = std::string(secure ? "https://" : "http://") +
                     UrlHost(pConnection->GetServerName()) + ":" + std::to_string(port) +
                     (strObjectPath.empty() || strObjectPath.front() != '/' ? "/" : "") +
                     strObjectPath;
        target.verb = strVerb;
        if (m_proxySettings.bEnabled) {
            // A proxy named without a port listens on the HTTP port.
            target.proxyUrl =
                "http://" + UrlHost(m_proxySettings.strServer) + ":" +
                (m_proxySettings.strPort.empty() ? std::string("80") : m_proxySettings.strPort);
        }
        target.caFile = session.GetCaFile();

        auto transfer = std::make_unique<CKVHttpTransfer>();
        const uint32_t error = transfer->Open(target, &CKVWinHttpRequest<T>::StatusCallback);
        if (error != 0) {
            return HRESULT_FROM_WIN32(error);
        }
        m_hRequest = std::move(transfer);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::SendRequest(uint32_t dwTotalLength) {
    if (!m_hRequest) {
        return HRESULT_FROM_WIN32(EBADF);
    }
    m_dwBodyLength = dwTotalLength;
    m_dwBytesWritten = 0;
    m_dwLastWrite = 0;
    m_dwBytesRead = 0;
    return HRESULT_FROM_WIN32(m_hRequest->Send(dwTotalLength, this));
}

template <typename T>
void CKVWinHttpRequest<T>::Close() {
    if (!m_hRequest) {
        return;
    }
    if (m_hRequest->OnTransferThread()) {
        // Called from a notification: stop the transfer; it is released by a
        // later Close or the destructor, on another thread.
        m_hRequest->Cancel();
        return;
    }
    m_hRequest->Close();
    m_hRequest.reset();
}

template <typename T>
void CKVWinHttpRequest<T>::StatusCallback(void* context, uint32_t status, void* info,
                                          uint32_t length) {
    if (context == nullptr) {
        return;
    }
    auto* request = static_cast<CKVWinHttpRequest<T>*>(context);
    HRESULT hr = S_OK;
    try {
        hr = request->OnCallback(status, info, length);
    } catch (...) {
        hr = HRESULT_FROM_WIN32(ENOMEM);
    }
    if (FAILED(hr)) {
        request->Complete(KVWINHTTP_STATE_COMPLETED, hr);
        request->Complete(KVWINHTTP_STATE_CLOSED, hr);
    }
}

template <typename T>
void CKVWinHttpRequest<T>::Complete(int32_t state, HRESULT hr) {
    if (!m_bFinalResult) {
        m_bFinalResult = true;
        m_hrResult.store(hr);
    }
    m_nState.store(state);
    if (m_pfnCompletion != nullptr) {
        m_pfnCompletion(state, m_pContext);
    }
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::OnCallback(uint32_t status, void* info, uint32_t length) {
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCallbackContext, "Sending Request");
        m_nState.store(KVWINHTTP_STATE_SENDING);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        m_nState.store(KVWINHTTP_STATE_SENT);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
        m_nState.store(KVWINHTTP_STATE_RECEIVING);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        m_nState.store(KVWINHTTP_STATE_RESPONSE_RECEIVED);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION:
    case WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED:
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCallbackContext, "Closing/Closed connection");
        Complete(KVWINHTTP_STATE_CLOSED, 1);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: {
        const uint32_t written = status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE && info != nullptr
                                     ? *static_cast<const uint32_t*>(info)
                                     : 0;
        const HRESULT hr = static_cast<T*>(this)->OnWriteData(written);
        if (FAILED(hr)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                       "Error after sending request. OnWriteDAta returned: %d", hr);
            return hr;
        }
        if (hr == 1) {
            const uint32_t error = m_hRequest->ReceiveResponse();
            if (error != 0) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                           "Completed sending request. WinHttpReceiveResponse returned error: %d",
                           hr);
                return HRESULT_FROM_WIN32(error);
            }
        }
        return S_OK;
    }

    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCallbackContext, "Headers have arrived");
        return OnHeadersAvailable();

    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCallbackContext,
                   "Response data (e.g. message body) has arrived");
        return HRESULT_FROM_WIN32(m_hRequest->ReadData(m_readBuffer, m_dwChunkSize));

    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (length > 0) {
            const HRESULT hr = static_cast<T*>(this)->OnReadComplete(length);
            if (FAILED(hr)) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                           "OnReadComplete returned: %d", hr);
                return hr;
            }
            m_dwBytesRead += length;
            return HRESULT_FROM_WIN32(m_hRequest->ReadData(m_readBuffer, m_dwChunkSize));
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCallbackContext, "Completed reading response");
        Complete(KVWINHTTP_STATE_COMPLETED, S_OK);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const WINHTTP_ASYNC_RESULT result =
            info != nullptr
                ? *static_cast<const WINHTTP_ASYNC_RESULT*>(info)
                : WINHTTP_ASYNC_RESULT{0, static_cast<uint32_t>(HRESULT_FROM_WIN32(EIO))};
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                   "Got WINHTTP_CALLBACK_STATUS_REQUEST_ERROR. dwResult=%d dwError=%d",
                   static_cast<int>(result.dwResult), static_cast<int>(result.dwError));
        Complete(KVWINHTTP_STATE_CLOSED, static_cast<HRESULT>(result.dwError));
        return S_OK;
    }

    case WINHTTP_CALLBACK_STATUS_RESOLVING_NAME:
    case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
    case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        return S_OK;

    default:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                   "Got unexpected WINHTTP_CALLBACK_STATUS_xxx. Status code: %d",
                   static_cast<int>(status));
        return KVWINHTTP_E_UNEXPECTED_NOTIFICATION;
    }
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::OnHeadersAvailable() {
    uint32_t status = 0;
    const uint32_t error = m_hRequest->QueryStatusCode(status);
    if (error != 0) {
        return HRESULT_FROM_WIN32(error);
    }
    switch (status) {
    case 200: {
        uint32_t contentLength = 0;
        if (m_hRequest->QueryContentLength(contentLength) != 0) {
            contentLength = 0;
        }
        m_dwContentLength = contentLength;
        return HRESULT_FROM_WIN32(m_hRequest->QueryDataAvailable());
    }
    case 400:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Request returned HTTP_STATUS_BAD_REQUEST.");
        return KVWINHTTP_E_BAD_REQUEST;
    case 404:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Request returned HTTP_STATUS_NOT_FOUND.");
        return KVWINHTTP_E_NOT_FOUND;
    case 407:
        return OnProxyAuthenticationRequired();
    case 503:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Request returned HTTP_STATUS_SERVICE_UNAVILABLE");
        return KVWINHTTP_E_SERVICE_UNAVAILABLE;
    default:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext, "Request returned %d",
                   static_cast<int>(status));
        return KVWINHTTP_E_UNEXPECTED_STATUS;
    }
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::OnProxyAuthenticationRequired() {
    LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
               "Request returned HTTP_STATUS_PROXY_AUTH_REQ.");
    uint32_t supported = 0;
    if (m_hRequest->QueryAuthSchemes(supported) != 0 ||
        (supported & WINHTTP_AUTH_SCHEME_BASIC) == 0) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Proxy server requested authentication and we could not find an acceptable "
                   "authentication scheme.");
        return KVWINHTTP_E_PROXY_AUTH;
    }
    if (!m_proxySettings.bEnabled) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Proxy server requested authentication and the Proxy is not enabled in the "
                   "configuration settings.");
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Unable to send the user credentials to the Web service.");
        return KVWINHTTP_E_PROXY_AUTH;
    }
    // Credentials that were refused once are not sent again and again.
    if (m_bProxyCredentialsSent) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "Authentication to proxy server failed, exiting.");
        return KVWINHTTP_E_PROXY_AUTH;
    }
    const uint32_t error =
        m_hRequest->SetProxyCredentials(m_proxySettings.strUserName, m_proxySettings.strPassword);
    if (error != 0) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kHeadersContext,
                   "WinHttpSetCredentials failed GetLastError returned [%d].",
                   static_cast<int>(error));
        return HRESULT_FROM_WIN32(error);
    }
    m_bProxyCredentialsSent = true;
    // The request goes out again with the credentials, and with its body:
    // a proxy that refused the first attempt did not pass the body on.
    m_dwBytesWritten = 0;
    m_dwLastWrite = 0;
    return HRESULT_FROM_WIN32(m_hRequest->Send(m_dwBodyLength, this));
}

template class CKVWinHttpRequest<CKVTransferBufferRequest>;

// ---------------------------------------------------------------------------

CKVTransferBufferRequest::~CKVTransferBufferRequest() {
    Close();
}

HRESULT CKVTransferBufferRequest::Initialize(const std::string& strObjectPath,
                                             const std::string& strBodyText,
                                             CKVWinHttpConnection* pConnection,
                                             const std::string& strVerb, void* pContext,
                                             uint32_t dwFlags) {
    Close();
    try {
        m_strBodyText = strBodyText;
        m_strReplyText.clear();
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
    if (m_strBodyText.size() > UINT32_MAX) {
        return HRESULT_FROM_WIN32(EFBIG);
    }
    return CKVWinHttpRequest::Initialize(strObjectPath, pConnection, strVerb, pContext, dwFlags);
}

HRESULT CKVTransferBufferRequest::OnWriteData(uint32_t dwBytesJustWritten) {
    m_dwLastWrite = dwBytesJustWritten;
    m_dwBytesWritten += dwBytesJustWritten;
    if (m_dwBodyLength == 0) {
        return 1;
    }
    const size_t position = m_dwBytesWritten;
    if (position >= m_strBodyText.size()) {
        return 1;
    }
    size_t length = std::min<size_t>(m_dwChunkSize, m_strBodyText.size() - position);
    // Counts are bytes; a chunk that would end inside a UTF-8 sequence ends
    // before it instead, and the sequence starts the next chunk.
    if (position + length < m_strBodyText.size()) {
        size_t cut = length;
        for (int back = 0; back < 3 && cut > 0; ++back) {
            const auto next = static_cast<unsigned char>(m_strBodyText[position + cut]);
            if ((next & 0xC0) != 0x80) {
                break;
            }
            --cut;
        }
        const auto next = static_cast<unsigned char>(m_strBodyText[position + cut]);
        if (cut > 0 && (next & 0xC0) != 0x80) {
            length = cut;
        }
    }
    return HRESULT_FROM_WIN32(
        m_hRequest->WriteData(m_strBodyText.data() + position, static_cast<uint32_t>(length)));
}

HRESULT CKVTransferBufferRequest::OnReadComplete(uint32_t dwBytesRead) {
    const size_t before = m_strReplyText.size();
    try {
        m_strReplyText.append(m_readBuffer, std::min<uint32_t>(dwBytesRead, m_dwChunkSize));
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
    return m_strReplyText.size() - before == dwBytesRead ? S_OK : HRESULT_FROM_WIN32(EINVAL);
}

} // namespace KVWinHttp
