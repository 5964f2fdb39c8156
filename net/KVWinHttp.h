#pragma once

// The asynchronous HTTP wrapper used by the sample-network upload: one request
// with a text body, whose text reply is collected without the caller blocking
// inside the transfer. Three classes mirror the three levels of an HTTP
// client: the session (proxy choice), the connection (server and port) and
// the request (one exchange).
//
// Each request runs its transfer on a thread of its own. That thread turns the
// progress of the transfer into status notifications, one at a time and in a
// fixed order, and hands them to the request's status callback:
//
//   SENDING_REQUEST, REQUEST_SENT, SENDREQUEST_COMPLETE,
//   WRITE_COMPLETE (once per body chunk the request wrote),
//   RECEIVING_RESPONSE, RESPONSE_RECEIVED, HEADERS_AVAILABLE,
//   DATA_AVAILABLE, READ_COMPLETE (once per chunk, the last with 0 bytes),
//   then CLOSING_CONNECTION and CONNECTION_CLOSED once the connection is gone.
//
// A failure of the transfer replaces the rest of that sequence with
// REQUEST_ERROR. The request answers every notification with the next step
// (write the next chunk, ask for the response, read the next chunk), and calls
// the caller's completion callback, always from the transfer thread, with
// state 6 when the exchange is complete and with state 8 when it failed or the
// connection closed.
//
// The transfer speaks http and https only and does not follow redirects (a
// redirected request ends with the redirect's status). Server certificates
// are always verified. A 407 from the proxy is answered once, with Basic
// credentials from the session's proxy record, and the request goes out
// again with its whole body; a proxy that refuses those credentials ends the
// exchange.
//
// Use: Initialize the session, the connection and the request in this order,
// set the completion callback, call SendRequest, wait for the completion
// callback (it must only signal the waiting thread), then read the result
// code and the reply text and Close the request, the connection and the
// session. Close may also be called while the exchange is still running; it
// stops the transfer, and no callback runs once it has returned. Neither Close
// nor the destructor may be called from inside the completion callback.

#include "net/HResult.h"
#include "net/InternetProxySettings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace KVWinHttp {

// Session flags. Every session of this wrapper is asynchronous.
inline constexpr uint32_t WINHTTP_FLAG_ASYNC = 0x10000000;
// Request flag: use TLS (https).
inline constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;
// Connection port: the default port of the request's scheme (80 or 443).
inline constexpr uint16_t INTERNET_DEFAULT_PORT = 0;

// Status notifications.
enum : uint32_t {
    WINHTTP_CALLBACK_STATUS_RESOLVING_NAME = 0x00000001,
    WINHTTP_CALLBACK_STATUS_NAME_RESOLVED = 0x00000002,
    WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER = 0x00000004,
    WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER = 0x00000008,
    WINHTTP_CALLBACK_STATUS_SENDING_REQUEST = 0x00000010,
    WINHTTP_CALLBACK_STATUS_REQUEST_SENT = 0x00000020,
    WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE = 0x00000040,
    WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED = 0x00000080,
    WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION = 0x00000100,
    WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED = 0x00000200,
    WINHTTP_CALLBACK_STATUS_HANDLE_CREATED = 0x00000400,
    WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800,
    WINHTTP_CALLBACK_STATUS_DETECTING_PROXY = 0x00001000,
    WINHTTP_CALLBACK_STATUS_REDIRECT = 0x00004000,
    WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE = 0x00008000,
    WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x00010000,
    WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000,
    WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000,
    WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000,
    WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000,
    WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000,
    WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000,
};

// Authentication schemes a proxy may offer.
enum : uint32_t {
    WINHTTP_AUTH_SCHEME_BASIC = 0x00000001,
    WINHTTP_AUTH_SCHEME_NTLM = 0x00000002,
    WINHTTP_AUTH_SCHEME_PASSPORT = 0x00000004,
    WINHTTP_AUTH_SCHEME_DIGEST = 0x00000008,
    WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x00000010,
};

// The step that failed, as REQUEST_ERROR reports it.
enum : uintptr_t {
    API_RECEIVE_RESPONSE = 1,
    API_QUERY_DATA_AVAILABLE = 2,
    API_READ_DATA = 3,
    API_WRITE_DATA = 4,
    API_SEND_REQUEST = 5,
};

// The information of REQUEST_ERROR. dwError is the HRESULT of the failure
// (HRESULT_FROM_WIN32 of an errno value).
struct WINHTTP_ASYNC_RESULT {
    uintptr_t dwResult;
    uint32_t dwError;
};

// States of a request.
enum : int32_t {
    KVWINHTTP_STATE_NEW = 0,
    KVWINHTTP_STATE_SENDING = 1,
    KVWINHTTP_STATE_SENT = 2,
    KVWINHTTP_STATE_RECEIVING = 3,
    KVWINHTTP_STATE_RESPONSE_RECEIVED = 4,
    KVWINHTTP_STATE_COMPLETED = 6,
    KVWINHTTP_STATE_CLOSED = 8,
};

// Result codes of an exchange, besides HRESULT_FROM_WIN32 of a transfer error.
inline constexpr HRESULT KVWINHTTP_E_BAD_REQUEST = static_cast<HRESULT>(0x803D000Fu);
inline constexpr HRESULT KVWINHTTP_E_NOT_FOUND = static_cast<HRESULT>(0x803D000Du);
inline constexpr HRESULT KVWINHTTP_E_PROXY_AUTH = static_cast<HRESULT>(0x803D0015u);
inline constexpr HRESULT KVWINHTTP_E_UNEXPECTED_STATUS = static_cast<HRESULT>(0x803D0004u);
inline constexpr HRESULT KVWINHTTP_E_SERVICE_UNAVAILABLE = HRESULT_FROM_WIN32(54);
inline constexpr HRESULT KVWINHTTP_E_UNEXPECTED_NOTIFICATION = HRESULT_FROM_WIN32(1);

// Receives the status notifications of a transfer; context is the one given
// to SendRequest (the request object).
using PFN_STATUS_CALLBACK = void (*)(void* context, uint32_t status, void* info, uint32_t length);
// Receives the end of an exchange: state 6 (completed) or 8 (closed or failed),
// possibly both, in this order.
using PFN_COMPLETION_CALLBACK = void (*)(int32_t state, void* context);

// One transfer on its own thread; defined in net/KVHttpTransfer.h.
class CKVHttpTransfer;

class CKVWinHttpSession {
public:
    CKVWinHttpSession();
    ~CKVWinHttpSession();
    CKVWinHttpSession(const CKVWinHttpSession&) = delete;
    CKVWinHttpSession& operator=(const CKVWinHttpSession&) = delete;

    // Opens the session. Without a proxy record, or with one whose bEnabled
    // is clear, requests use the system's proxy configuration (the usual
    // http_proxy, https_proxy and no_proxy variables); otherwise every request
    // goes through the named proxy "server:port" (also "server:" when the port
    // is empty, which then means port 80). dwFlags must be WINHTTP_FLAG_ASYNC.
    HRESULT Initialize(const InternetProxySettings* pProxySettings, uint32_t dwFlags);
    void Close();

    // The PEM bundle of the certificate authorities that HTTPS servers are
    // verified against; empty (the default) uses the system's store.
    // Certificates are always verified. Applies to requests initialised later.
    void SetCaFile(std::string strCaFile) { m_strCaFile = std::move(strCaFile); }
    const std::string& GetCaFile() const { return m_strCaFile; }

    bool IsOpen() const { return m_bOpen; }
    // The copy of the proxy record; bEnabled is clear without a named proxy.
    const InternetProxySettings& GetProxySettings() const { return m_proxySettings; }
    // "server:port" of the named proxy, empty without one.
    const std::string& GetProxyName() const { return m_strProxyName; }

private:
    bool m_bOpen = false;
    InternetProxySettings m_proxySettings;
    std::string m_strProxyName;
    std::string m_strCaFile;
};

class CKVWinHttpConnection {
public:
    CKVWinHttpConnection();
    ~CKVWinHttpConnection();
    CKVWinHttpConnection(const CKVWinHttpConnection&) = delete;
    CKVWinHttpConnection& operator=(const CKVWinHttpConnection&) = delete;

    // Keeps the server (a host name or address) and the port (or
    // INTERNET_DEFAULT_PORT) for the requests of this connection.
    HRESULT Initialize(const std::string& strServerName, uint16_t nPort,
                       CKVWinHttpSession* pSession);
    void Close();

    bool IsOpen() const { return m_bOpen; }
    CKVWinHttpSession* GetSession() const { return m_pSession; }
    const std::string& GetServerName() const { return m_strServerName; }
    uint16_t GetPort() const { return m_nPort; }

private:
    bool m_bOpen = false;
    CKVWinHttpSession* m_pSession = nullptr;
    std::string m_strServerName;
    uint16_t m_nPort = 0;
};

// The request, over a class T that supplies the body and takes the reply:
// T::OnWriteData(bytes just written) writes the next part of the body and
// returns 0, returns 1 when nothing is left, or a negative error;
// T::OnReadComplete(bytes) takes that many bytes of m_readBuffer and returns
// 0 or a negative error.
template <typename T>
class CKVWinHttpRequest {
public:
    static constexpr uint32_t kChunkSize = 8192;

    CKVWinHttpRequest();
    ~CKVWinHttpRequest();
    CKVWinHttpRequest(const CKVWinHttpRequest&) = delete;
    CKVWinHttpRequest& operator=(const CKVWinHttpRequest&) = delete;

    // Prepares the request: verb and object path (with its query) on the
    // connection's server; dwFlags 0 for http or WINHTTP_FLAG_SECURE for
    // https. The context is handed to the completion callback.
    HRESULT Initialize(const std::string& strObjectPath, CKVWinHttpConnection* pConnection,
                       const std::string& strVerb, void* pContext, uint32_t dwFlags = 0);
    void SetCompletionCallback(PFN_COMPLETION_CALLBACK pfnCallback) {
        m_pfnCompletion = pfnCallback;
    }
    // Starts the exchange; dwTotalLength is the number of body bytes the
    // request will write. Everything else happens on the transfer thread.
    HRESULT SendRequest(uint32_t dwTotalLength);
    // Stops the transfer if it still runs and releases it.
    void Close();

    int32_t GetState() const { return m_nState.load(); }
    HRESULT GetResult() const { return m_hrResult.load(); }

    // The status callback of the transfer; context is the request.
    static void StatusCallback(void* context, uint32_t status, void* info, uint32_t length);

protected:
    HRESULT OnCallback(uint32_t status, void* info, uint32_t length);
    HRESULT OnHeadersAvailable();
    HRESULT OnProxyAuthenticationRequired();
    // Ends the exchange with this state. The first final result stays: a
    // closing notification after a completed exchange (or after an error)
    // reports state 8 again but does not change the result code.
    void Complete(int32_t state, HRESULT hr);

    std::unique_ptr<CKVHttpTransfer> m_hRequest;
    std::atomic<int32_t> m_nState{KVWINHTTP_STATE_NEW};
    void* m_pContext = nullptr;
    CKVWinHttpConnection* m_pConnection = nullptr;
    PFN_COMPLETION_CALLBACK m_pfnCompletion = nullptr;
    uint32_t m_dwBodyLength = 0;    // total body length given to the send
    uint32_t m_dwContentLength = 0; // Content-Length of a 200 reply, 0 when absent
    uint32_t m_dwBytesWritten = 0;
    uint32_t m_dwLastWrite = 0;
    uint32_t m_dwBytesRead = 0;
    char m_readBuffer[kChunkSize];
    uint32_t m_dwChunkSize = kChunkSize;
    std::atomic<HRESULT> m_hrResult{S_OK};
    bool m_bFinalResult = false;
    // The session's proxy record as it was when the request was initialised,
    // so that a 407 is answered without reaching back into a connection or
    // session that the caller may be closing.
    InternetProxySettings m_proxySettings;
    bool m_bProxyCredentialsSent = false;
};

// A request whose body and reply are text buffers (UTF-8).
class CKVTransferBufferRequest : public CKVWinHttpRequest<CKVTransferBufferRequest> {
public:
    CKVTransferBufferRequest() = default;
    // Closes the request first, so that the transfer thread is gone before
    // the buffers are. A class derived from this one closes in its own
    // destructor for the same reason.
    virtual ~CKVTransferBufferRequest();

    // Keeps the body text and empties the reply text, then prepares the
    // request as CKVWinHttpRequest::Initialize does.
    HRESULT Initialize(const std::string& strObjectPath, const std::string& strBodyText,
                       CKVWinHttpConnection* pConnection, const std::string& strVerb,
                       void* pContext, uint32_t dwFlags = 0);
    using CKVWinHttpRequest::SendRequest;
    // Starts the exchange with the whole body text.
    HRESULT SendRequest() { return SendRequest(static_cast<uint32_t>(m_strBodyText.size())); }

    // The reply body; complete once the result is 0, possibly partial after
    // a failure. Read it only after the completion callback.
    const std::string& GetReplyText() const { return m_strReplyText; }
    const std::string& GetBodyText() const { return m_strBodyText; }

    // Writes the next part of the body from the byte position given by the
    // bytes written so far: at most the chunk size, shortened when the chunk
    // would end inside a UTF-8 sequence so that no character is split across
    // two writes.
    virtual HRESULT OnWriteData(uint32_t dwBytesJustWritten);
    // Appends the bytes just read to the reply text.
    virtual HRESULT OnReadComplete(uint32_t dwBytesRead);

private:
    std::string m_strReplyText;
    std::string m_strBodyText;
};

extern template class CKVWinHttpRequest<CKVTransferBufferRequest>;

} // namespace KVWinHttp
