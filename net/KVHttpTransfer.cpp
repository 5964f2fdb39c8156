/*
 * Runs one HTTP exchange on a libcurl easy handle inside a multi handle, on a thread of its own.
 * Open rejects a malformed URL and sets up both handles. The first Send configures the body and
 * starts Run, which loops over curl_multi_perform, CollectResult and Pump until the request owes
 * no operation or is cancelled. The request's operations only set m_op and its buffers. Step,
 * reached through Pump from the loop and from libcurl's read, header, write and prereq callbacks,
 * completes the owed operation and dispatches its notifications. A Send made from the status
 * callback sets m_resend, and Run then calls Restart to begin a new attempt on the same handle.
 */
#include "net/KVHttpTransfer.h"

#include "net/CurlGlobal.h"
#include "net/KVTransferErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <unistd.h>

namespace KVWinHttp {

namespace {

constexpr char kUserAgent[] = "Kelvane";
// The usual limits of an HTTP client: a connection must be made within a
// minute, and a transfer that moves nothing for half a minute has failed.
constexpr long kConnectTimeoutMs = 60000;
// Paired with a low-speed limit of 1 byte per second, so libcurl aborts a transfer whose rate
// stays below that for 30 seconds.
constexpr long kStallTimeoutSeconds = 30;
// Consumed reply bytes are dropped from the front of the buffer once this
// many have piled up.
constexpr size_t kCompactThreshold = 64 * 1024;

} // namespace

// Run sets this to its own object. OnTransferThread compares it with this, so operations called
// from the status callback pass, and calls from any other thread get EINVAL.
thread_local CKVHttpTransfer* CKVHttpTransfer::t_current = nullptr;

// A failure after the handles are created leaves them in place; Close frees whatever is non-null.
// Each setopt result feeds ok, so any failed option makes Open return EINVAL.
uint32_t CKVHttpTransfer::Open(const TransferTarget& target, PFN_STATUS_CALLBACK pfnStatus) {
    net::CurlGlobalInit();
    CURLU* url = curl_url();
    if (url == nullptr) {
        return ENOMEM;
    }
    // The parsed handle is discarded; parsing only rejects a bad URL with EINVAL before any member
    // is set.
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
        // On failure curl_slist_append returns null and leaves the old list intact, so
        // m_headerList is replaced only on success and Close still frees it.
        curl_slist* list = curl_slist_append(m_headerList, header);
        if (list == nullptr) {
            return ENOMEM;
        }
        m_headerList = list;
    }

    bool ok = true;
    // Because of &&, once one option fails the later setopt calls are skipped and ok stays false.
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

// Called by the first Send and by Restart with m_total. GET and HEAD take their own path only with
// no body. For example, a GET with totalLength 10 goes out as a POST with a 10-byte declared size,
// read through ReadCallback, and "GET" on the request line.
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

// The first call comes from the caller's thread before the transfer thread exists. All state is
// written before the thread is created, so Run starts with Send owed.
uint32_t CKVHttpTransfer::Send(uint32_t totalLength, void* context) {
    if (m_easy == nullptr || m_cancel.load()) {
        return EBADF;
    }
    if (m_started) {
        // Sending again is an answer to the reply's headers.
        if (!OnTransferThread() || m_op != Op::None || !m_responseReady) {
            return EINVAL;
        }
        // Restart reads m_total to configure the body of the new attempt.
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
        // When the thread cannot be created, the state is rolled back so Send can be called again.
        m_started = false;
        m_op = Op::None;
        return EAGAIN;
    }
    return 0;
}

// m_staged is 64-bit, so the sum cannot wrap. With m_total 100 and 60 already staged, a 50-byte
// write gives 110 > 100 and returns EINVAL. The chunk is copied into m_upload, ReadCallback hands
// it to libcurl piece by piece, and Step completes the write once all of it is taken.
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

// The response may be requested only after the announced body is fully staged. With a total of 0,
// this is right after SENDREQUEST_COMPLETE.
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

// Only the pointer is kept. Step copies into the buffer later, so it must stay valid until
// READ_COMPLETE arrives.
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

// Allowing at most 10 digits keeps stoull from overflowing. "4294967296" gives ERANGE, while "",
// "12a" or a missing header give ENOENT. The empty check matters because find_first_not_of finds
// nothing in an empty string.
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

// A reply that yields no schemes is reported as ENOENT, not as zero.
uint32_t CKVHttpTransfer::QueryAuthSchemes(uint32_t& supported) const {
    const uint32_t schemes = m_responseReady ? ProxyAuthSchemes(m_response) : 0;
    if (schemes == 0) {
        return ENOENT;
    }
    supported = schemes;
    return 0;
}

// The credentials are applied only by Restart, so they affect the next resend. If copying fails,
// m_proxyCredentials keeps its old value.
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

// Only sets the flag. Dispatch then sends nothing more, and Stale makes libcurl's callbacks abort.
// Run notices at its next check, which may be up to a second later while it waits in
// curl_multi_poll.
void CKVHttpTransfer::Cancel() {
    m_cancel.store(true);
}

// From the transfer thread, Close only sets the flag and returns; a later Close from another
// thread, such as the destructor's, joins the thread and frees. The handle leaves the multi before
// either is cleaned up. The header list is freed last because the easy handle refers to it.
void CKVHttpTransfer::Close() {
    if (m_thread.joinable()) {
        m_cancel.store(true);
        if (OnTransferThread()) {
            // From inside a notification the thread cannot wait for itself;
            // it stops once the notification returns and is joined later.
            return;
        }
        // Wakes curl_multi_poll so the join does not wait out its timeout.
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

// t_current is set before anything is dispatched, so operations called from notifications pass
// OnTransferThread. A failed add is recorded as a finished transfer, and the owed Send then fails
// through Step.
void CKVHttpTransfer::Run() {
    t_current = this;
    m_added = curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
    if (!m_added) {
        m_transferDone = true;
        m_curlCode = CURLE_OUT_OF_MEMORY;
    }
    while (!m_cancel.load()) {
        int running = 0;
        // A perform error is recorded only when no result is in yet, so an earlier result code
        // stands.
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
        // Waits up to 1000 ms for socket activity or a wakeup from Close.
        curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
    }
    if (m_added) {
        // Ends a transfer that is still running; the connection closes with it.
        curl_multi_remove_handle(m_multi, m_easy);
        m_added = false;
    }
    // This check comes after the handle is removed because removal is what closes the socket,
    // through CloseSocketCallback. Dispatch sends nothing once cancelled, so Close suppresses
    // these notifications.
    if (m_reachedServer && m_socketClosed) {
        Dispatch(WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION);
        Dispatch(WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED);
    }
    t_current = nullptr;
}

// Drains every queued message, but only a DONE message for this handle counts. The OS errno is
// kept for the error code Fail builds.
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
            // A proxy that answers the tunnel request with 407 gives connectCode 407 and a tunnel
            // block with status 407. That block becomes the response, so QueryStatusCode reports
            // 407 and QueryAuthSchemes reads the proxy's headers.
            if (connectCode >= 300 && m_tunnelReply.status == connectCode) {
                m_response = std::move(m_tunnelReply);
                m_responseReady = true;
                m_reachedServer = true;
            }
        }
    }
}

// Runs on the transfer thread after the status callback has returned, so no libcurl callback is
// active. It clears per-attempt state but keeps m_op at Send, m_total, m_context and the
// connection flags, so the new attempt still owes SENDREQUEST_COMPLETE.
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
    // A failed setup becomes a finished transfer with an error code, which Step reports by failing
    // the owed Send.
    if (!m_added) {
        m_transferDone = true;
        m_curlCode = ok ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    }
}

// Repeats Step until nothing more can move. If a READ_COMPLETE callback calls ReadData while bytes
// are still buffered, the next Step completes that read too. Operations only set m_op, so each
// Dispatch returns before the next Step.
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
        // The send counts as done once the connection is ready, or once a proxy's tunnel reply
        // stands for the response.
        if (!m_prereq && !m_responseReady) {
            if (!m_transferDone) {
                return false;
            }
            Fail(API_SEND_REQUEST);
            return true;
        }
        Dispatch(WINHTTP_CALLBACK_STATUS_SENDING_REQUEST);
        Dispatch(WINHTTP_CALLBACK_STATUS_REQUEST_SENT);
        // m_op is cleared before dispatching, since WriteData and ReceiveResponse require no owed
        // operation.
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
        // Reports the whole chunk as written even when the server answered before libcurl took all
        // of it.
        uint32_t written = static_cast<uint32_t>(m_upload.size());
        m_upload.clear();
        m_uploadPos = 0;
        m_op = Op::None;
        Dispatch(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, sizeof written);
        return true;
    }

    case Op::Receive:
        // The first pass only announces receiving and returns true, so the next pass checks for
        // the headers.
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
        // Clamped to 32 bits. Zero with a finished, successful transfer is dispatched as
        // DATA_AVAILABLE 0, the end of the body.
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

    // With nothing buffered and the transfer finished successfully, this copies 0 bytes and
    // dispatches READ_COMPLETE with length 0. For compaction: with 100 KB buffered, reading 70000
    // bytes leaves pos 70000 ≥ 65536, so the front is erased; reading 1000 leaves pos at 1000.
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

// The cancel flag is checked for each notification, so nothing reaches the callback after Cancel
// or Close.
void CKVHttpTransfer::Dispatch(uint32_t status, void* info, uint32_t length) {
    if (!m_cancel.load() && m_pfnStatus != nullptr) {
        m_pfnStatus(m_context, status, info, length);
    }
}

// Clearing m_op ends the exchange, so Pump stops and Run's loop exits.
void CKVHttpTransfer::Fail(uintptr_t api) {
    m_op = Op::None;
    WINHTTP_ASYNC_RESULT result{
        api, static_cast<uint32_t>(HRESULT_FROM_WIN32(ErrnoOf(m_curlCode, m_osErrno)))};
    Dispatch(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
}

// For "HTTP/1.1 407 Proxy Authentication Required", the space is at 8 and digits 407 give status
// 407. A non-digit within the three characters sets the status to 0. Blocks below 200, such as a
// 100 Continue, are dropped at their blank line. Folded lines are joined to the previous value
// with a space, and lines without a colon are ignored.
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

// Pump runs first, so a pending notification can lead to WriteData before libcurl asks for bytes.
// When no chunk is owed, it returns 0.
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

// Returning 0 instead of the length makes libcurl abort. Pump runs after the line so the blank
// line that completes the response can finish an owed Receive.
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

// The bytes are buffered first, so Pump can complete an owed QueryData or Read with them.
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

// libcurl calls this once the connection is ready and before the request goes out. Setting
// m_prereq lets Step complete the owed Send and makes the next final header block the response.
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

// Because this replaces libcurl's own socket close, it must close the socket itself. The flag lets
// Run send the connection-closed notifications.
int CKVHttpTransfer::CloseSocketCallback(void* self, curl_socket_t socket) {
    static_cast<CKVHttpTransfer*>(self)->m_socketClosed = true;
    return ::close(socket);
}

} // namespace KVWinHttp
