/*
 * Drives one asynchronous HTTP request over CKVHttpTransfer while presenting WinHTTP-style
 * notifications and HRESULTs. Initialize builds the target URL and proxy from the connection and
 * session, then opens the transfer; SendRequest starts it. From then on, StatusCallback hands each
 * notification to OnCallback. OnCallback moves the state, asks the derived class (the template
 * parameter) to write the next body chunk or take the bytes read, handles the reply status and any
 * proxy demand for credentials, and reports the end through Complete. CKVTransferBufferRequest,
 * instantiated here, sends a string body and collects the reply into a string.
 */
#include "net/KVWinHttp.h"

#include "log/Log.h"
#include "net/KVHttpText.h"
#include "net/KVHttpTransfer.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace KVWinHttp {

namespace {

constexpr char kSystem[] = "KVWinHttp";
constexpr char kCallbackContext[] =
    "KVWinHttp::CKVWinHttpRequest<class KVWinHttp::CKVTransferBufferRequest>::OnCallback";
constexpr char kHeadersContext[] = "KVWinHttp::CKVWinHttpRequest<class "
                                   "KVWinHttp::CKVTransferBufferRequest>::OnHeadersAvailable";

} // namespace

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
    // Releases any earlier transfer and resets the state, result and counts, so one object can
    // serve several requests in turn. The reset comes before validation, so a rejected call still
    // leaves a fresh state.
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
    // The verb must be a single token, and WINHTTP_FLAG_SECURE is the only flag accepted.
    if (!IsToken(strVerb) || (dwFlags & ~WINHTTP_FLAG_SECURE) != 0) {
        return HRESULT_FROM_WIN32(EINVAL);
    }
    try {
        const CKVWinHttpSession& session = *pConnection->GetSession();
        m_proxySettings = session.GetProxySettings();

        const bool secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
        // INTERNET_DEFAULT_PORT stands for the scheme's port: 443 with the secure flag, 80
        // without.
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

        // The transfer is kept only after Open succeeds, so a failed Initialize leaves m_hRequest
        // empty and a later SendRequest reports EBADF.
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
    // The total body length is kept for a resend after proxy authentication, and the byte counts
    // start again from zero.
    m_dwBodyLength = dwTotalLength;
    m_dwBytesWritten = 0;
    m_dwLastWrite = 0;
    m_dwBytesRead = 0;
    // this becomes the context of every notification, which StatusCallback casts back, so the
    // object must outlive the transfer.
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
    // On any other thread, the transfer is closed before it is released.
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
        // Any exception from the handlers, not only an allocation failure, is reported as ENOMEM.
        hr = HRESULT_FROM_WIN32(ENOMEM);
    }
    if (FAILED(hr)) {
        // A failed handler ends the request in two steps, first as completed and then as closed,
        // both with the same result, so the completion function sees both states.
        request->Complete(KVWINHTTP_STATE_COMPLETED, hr);
        request->Complete(KVWINHTTP_STATE_CLOSED, hr);
    }
}

template <typename T>
void CKVWinHttpRequest<T>::Complete(int32_t state, HRESULT hr) {
    // Only the first result is kept. After a failure, a later close that reports 1 does not
    // overwrite it.
    if (!m_bFinalResult) {
        m_bFinalResult = true;
        m_hrResult.store(hr);
    }
    m_nState.store(state);
    // The completion function runs on the calling thread, which is the transfer's thread when the
    // call comes from a notification.
    if (m_pfnCompletion != nullptr) {
        m_pfnCompletion(state, m_pContext);
    }
}

template <typename T>
HRESULT CKVWinHttpRequest<T>::OnCallback(uint32_t status, void* info, uint32_t length) {
    switch (status) {
    // Progress notifications only move the state and never fail.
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
        // Result 1 records a normal close unless a result was already kept.
        Complete(KVWINHTTP_STATE_CLOSED, 1);
        return S_OK;

    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: {
        // SENDREQUEST_COMPLETE carries no count, so the derived class sees 0 and starts the first
        // body chunk. WRITE_COMPLETE passes the bytes of the chunk just written.
        const uint32_t written = status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE && info != nullptr
                                     ? *static_cast<const uint32_t*>(info)
                                     : 0;
        const HRESULT hr = static_cast<T*>(this)->OnWriteData(written);
        if (FAILED(hr)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                       "Error after sending request. OnWriteDAta returned: %d", hr);
            return hr;
        }
        // A return of 1 from OnWriteData means the whole body is out, so the reply is awaited
        // next; S_OK means another chunk was started.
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
        // Reads at most one chunk into m_readBuffer; its completion arrives as READ_COMPLETE.
        return HRESULT_FROM_WIN32(m_hRequest->ReadData(m_readBuffer, m_dwChunkSize));

    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        // A read of zero bytes marks the end of the body. Otherwise the bytes are handed on and
        // the next read starts at once.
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
        // Without error details, the request ends with an EIO HRESULT.
        const WINHTTP_ASYNC_RESULT result =
            info != nullptr
                ? *static_cast<const WINHTTP_ASYNC_RESULT*>(info)
                : WINHTTP_ASYNC_RESULT{0, static_cast<uint32_t>(HRESULT_FROM_WIN32(EIO))};
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCallbackContext,
                   "Got WINHTTP_CALLBACK_STATUS_REQUEST_ERROR. dwResult=%d dwError=%d",
                   static_cast<int>(result.dwResult), static_cast<int>(result.dwError));
        Complete(KVWINHTTP_STATE_CLOSED, static_cast<HRESULT>(result.dwError));
        // Returning S_OK here keeps StatusCallback from completing the request a second time.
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
        // These notifications need no action; any status not listed fails the request.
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
    // Only 200 goes on to read the body. Every other status becomes a failing HRESULT, which
    // StatusCallback turns into the end of the request.
    switch (status) {
    case 200: {
        uint32_t contentLength = 0;
        // A reply without a usable length counts as length 0.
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
    // Only Basic is supported, so an offer without it fails at once.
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
    // This is set before the resend, so a second 407 for the same request ends it.
    m_bProxyCredentialsSent = true;
    // The request goes out again with the credentials, and with its body:
    // a proxy that refused the first attempt did not pass the body on.
    m_dwBytesWritten = 0;
    m_dwLastWrite = 0;
    // The resend uses the stored total length, and OnWriteData starts again from position 0
    // because the counts were reset.
    return HRESULT_FROM_WIN32(m_hRequest->Send(m_dwBodyLength, this));
}

// Template members are defined in this file, so only this instantiation is available elsewhere.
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
    // Closes any earlier transfer before its body buffer is replaced.
    Close();
    try {
        m_strBodyText = strBodyText;
        m_strReplyText.clear();
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
    // Body counts are 32-bit, so a larger body is refused with EFBIG.
    if (m_strBodyText.size() > UINT32_MAX) {
        return HRESULT_FROM_WIN32(EFBIG);
    }
    return CKVWinHttpRequest::Initialize(strObjectPath, pConnection, strVerb, pContext, dwFlags);
}

HRESULT CKVTransferBufferRequest::OnWriteData(uint32_t dwBytesJustWritten) {
    m_dwLastWrite = dwBytesJustWritten;
    m_dwBytesWritten += dwBytesJustWritten;
    // With a declared length of zero, nothing is written and the request moves on to the reply.
    if (m_dwBodyLength == 0) {
        return 1;
    }
    const size_t position = m_dwBytesWritten;
    // A return of 1 signals that every byte of the body has gone out.
    if (position >= m_strBodyText.size()) {
        return 1;
    }
    // Each chunk is at most m_dwChunkSize bytes and never runs past the end of the body.
    size_t length = std::min<size_t>(m_dwChunkSize, m_strBodyText.size() - position);
    // Counts are bytes; a chunk that would end inside a UTF-8 sequence ends
    // before it instead, and the sequence starts the next chunk.
    if (position + length < m_strBodyText.size()) {
        size_t cut = length;
        // Backs up over at most three continuation bytes (10xxxxxx), the longest tail a UTF-8
        // sequence has.
        for (int back = 0; back < 3 && cut > 0; ++back) {
            const auto next = static_cast<unsigned char>(m_strBodyText[position + cut]);
            if ((next & 0xC0) != 0x80) {
                break;
            }
            --cut;
        }
        const auto next = static_cast<unsigned char>(m_strBodyText[position + cut]);
        // Example: chunk size 4 over the bytes a b E2 82 AC. The byte after the chunk is AC, a
        // continuation byte, so cut backs up to the lead byte E2 at offset 2 and the chunk becomes
        // just a b. If the back-up reaches 0 or stops on a continuation byte, the full length is
        // kept.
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
        // No more than a chunk is appended, since each read asks for at most m_dwChunkSize bytes.
        m_strReplyText.append(m_readBuffer, std::min<uint32_t>(dwBytesRead, m_dwChunkSize));
    } catch (const std::bad_alloc&) {
        return HRESULT_FROM_WIN32(ENOMEM);
    }
    // A count above the chunk size is appended only in part and then reported as EINVAL, which
    // ends the request.
    return m_strReplyText.size() - before == dwBytesRead ? S_OK : HRESULT_FROM_WIN32(EINVAL);
}

} // namespace KVWinHttp
