/*
 * Posts one telemetry document, wrapped in a transfer document, to the configured address through
 * the KVWinHttp wrapper and blocks until the exchange ends or the deadline passes. CrackUrl splits
 * the address into host, port and raw path, and BuildBody marshals the document to UTF-8.
 * TransferFile builds a session, then a connection on it, then a request on that. The request gets
 * a stack CompletionEvent as its callback context, and TransferFile sleeps on that event in
 * bounded steps. All three wrapper objects are closed before the request's result is read.
 */
#include "telemetry/KVSNFT.h"

#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "log/Log.h"
#include "net/KVWinHttp.h"
#include "platform/Utf.h"

#include <libxml/uri.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <strings.h>

namespace {

constexpr const char* kSystem = "KVWinHttp";
constexpr const char* kContext = "CKVSNFT::TransferFile";
// The wait is cut into slices of at most one second, so a deadline is checked at least that often
// even if no callback comes.
constexpr auto kWaitStep = std::chrono::milliseconds(1000);

// The auto-reset event the completion callback signals.
class CompletionEvent {
public:
    // The context must be the CompletionEvent handed to request.Initialize; every state except
    // completed or closed is ignored, so only those two end the wait.
    static void Callback(int32_t state, void* context) {
        if (state == KVWinHttp::KVWINHTTP_STATE_COMPLETED ||
            state == KVWinHttp::KVWINHTTP_STATE_CLOSED) {
            static_cast<CompletionEvent*>(context)->Set();
        }
    }

    void Set() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is set under the lock so a waiter testing its predicate cannot miss it; the
            // notify itself needs no lock.
            m_bSignalled = true;
        }
        m_changed.notify_all();
    }

    // Waits up to timeout; true when the event was signalled (and resets it).
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups and a Set that came before Wait began: that
        // earlier signal is seen at once.
        if (!m_changed.wait_for(lock, timeout, [this] { return m_bSignalled; })) {
            return false;
        }
        // Clearing the flag on a successful wait makes the event auto-reset.
        m_bSignalled = false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bSignalled = false;
};

// The parts of the upload address; empty parts when it cannot be split.
struct UrlParts {
    std::string scheme;
    std::string host;
    uint16_t port = KVWinHttp::INTERNET_DEFAULT_PORT;
    std::string path;
};

UrlParts CrackUrl(const std::string& url) {
    UrlParts parts;
    std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> uri(xmlParseURI(url.c_str()), &xmlFreeURI);
    // An address without a scheme or a server (for example "host/path") yields empty parts;
    // TransferFile then refuses it at the scheme check.
    if (!uri || uri->scheme == nullptr || uri->server == nullptr) {
        return parts;
    }
    // The range is checked before the narrowing cast so an out-of-range port cannot wrap.
    if (uri->port < 0 || uri->port > 65535) {
        return parts;
    }
    parts.scheme = uri->scheme;
    parts.host = uri->server;
    parts.port = static_cast<uint16_t>(uri->port);
    // The object path is taken as written (with its query), since the
    // parser hands the path back unescaped.
    const size_t authority = url.find("//");
    const size_t path = authority == std::string::npos ? std::string::npos
                                                       : url.find_first_of("/?#", authority + 2);
    parts.path = path == std::string::npos ? "/" : url.substr(path);
    if (const size_t fragment = parts.path.find('#'); fragment != std::string::npos) {
        parts.path.erase(fragment);
    }
    if (parts.path.empty() || parts.path.front() != '/') {
        parts.path.insert(0, "/");
    }
    return parts;
}

void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to) {
    for (size_t pos = text.find(from); pos != std::u16string::npos;
         pos = text.find(from, pos + to.size())) {
        // The search resumes after the inserted text, so a replacement that contains the searched
        // text is not scanned again.
        text.replace(pos, from.size(), to);
    }
}

} // namespace

std::string CKVSNFT::UploadUrlForHost(const std::string& host) {
    return "http://" + host + kUploadPath;
}

std::string CKVSNFT::BuildBody(const KvXmlTelemetry::CTelemetry& document, int kind) {
    // 5.
    KvXmlSentryNetTransfer::CSentryNetTransfer transfer;
    transfer.m_nIdentifier = kind;
    // Only the telemetry kind carries the document; any other kind sends a transfer holding just
    // its identifier.
    if (kind == kTelemetry) {
        transfer.m_Telemetry = document;
        transfer.m_bTelemetryPresent = true;
    }
    // 6. The declaration then announces the encoding the body is sent in.
    std::u16string text;
    long code = 0;
    std::string errorText;
    if (!KvXml::Marshal(transfer, text, &code, &errorText)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The transfer document could not be written (%ld): %s", code, errorText.c_str());
        return {};
    }
    // Marshal yields UTF-16 text, so the encoding name is rewritten before conversion to make the
    // declaration match the UTF-8 bytes actually sent.
    ReplaceAll(text, u"UTF-16", u"UTF-8");
    return platform::Utf16ToUtf8(text);
}

bool CKVSNFT::TransferFile(const std::string& filePath, const KvXmlTelemetry::CTelemetry& document,
                           int kind) {
    try {
        // A non-empty path is refused before any network object is created.
        if (!filePath.empty()) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "Attachments are not sent; nothing was transferred for %s.",
                       filePath.c_str());
            return false;
        }
        // 1.
        CompletionEvent event;
        // 2.
        const UrlParts url = CrackUrl(m_strUrl);
        // The comparison ignores case; the empty scheme of an address that could not be split
        // fails both tests and is logged as unusable.
        const bool secure = strcasecmp(url.scheme.c_str(), "https") == 0;
        if (!secure && strcasecmp(url.scheme.c_str(), "http") != 0) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "The upload address <%s> is not usable.",
                       m_strUrl.c_str());
            return false;
        }

        // 3. Always the system's proxy configuration, never the one of the
        // command line.
        InternetProxySettings noProxy;
        // The connection is initialized on the session and the request on the connection, so they
        // must be set up in this order.
        KVWinHttp::CKVWinHttpSession session;
        KVWinHttp::CKVWinHttpConnection connection;
        KVWinHttp::CKVTransferBufferRequest request;
        session.SetCaFile(m_strCaFile);
        session.Initialize(&noProxy, KVWinHttp::WINHTTP_FLAG_ASYNC);
        connection.Initialize(url.host, url.port, &session);

        // 4. Server certificates are always verified by the wrapper; there
        // is no security option to set.

        // 5. and 6.
        const std::string body = BuildBody(document, kind);
        // BuildBody has already logged the failure; returning here means no request is ever
        // created.
        if (body.empty()) {
            return false;
        }

        // 7.
        HRESULT hr = request.Initialize(url.path, body, &connection, "POST", &event,
                                        secure ? KVWinHttp::WINHTTP_FLAG_SECURE : 0);
        // The callback is in place before SendRequest, so a completion cannot arrive without it.
        request.SetCompletionCallback(&CompletionEvent::Callback);
        if (SUCCEEDED(hr)) {
            hr = request.SendRequest();
        }
        if (FAILED(hr)) {
            // Nothing was started, so no callback will come.
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "The transfer to %s could not be started: <0x%08x>.", m_strUrl.c_str(),
                       static_cast<unsigned>(hr));
            request.Close();
            connection.Close();
            session.Close();
            return false;
        }

        // 8. Waits for the end of the exchange, or until the deadline.
        bool ended = false;
        // With a deadline 2500 ms away, the waits last 1000, 1000 and 500 ms; the next pass sees
        // no time left and leaves with ended false. Without a deadline, the loop waits in 1000 ms
        // steps until signalled.
        while (!ended) {
            auto step = kWaitStep;
            if (m_deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *m_deadline - std::chrono::steady_clock::now());
                if (left <= std::chrono::milliseconds::zero()) {
                    break;
                }
                step = std::min(step, left);
            }
            ended = event.Wait(step);
        }

        // 9. Closing also stops a transfer that is still running.
        request.Close();
        connection.Close();
        session.Close();
        if (!ended) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "The transfer to %s did not end in time and was stopped.", m_strUrl.c_str());
            return false;
        }

        // 10.
        return request.GetResult() == S_OK;
    } catch (...) {
        // Any exception is logged and turned into false, so the caller never sees it.
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kContext,
                            "Unexpected error occured. Unable to transfer file(s) SentryNet");
        return false;
    }
}
