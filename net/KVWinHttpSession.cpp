// The session and the connection of the asynchronous HTTP wrapper: the proxy
// choice, and the server and port the requests go to.

#include "net/KVWinHttp.h"

#include "log/Log.h"
#include "net/CurlGlobal.h"
#include "net/KVHttpText.h"

#include <cerrno>
#include <new>

namespace KVWinHttp {

namespace {

constexpr char kSystem[] = "KVWinHttp";
constexpr char kSessionContext[] = "KVWinHttp::CKVWinHttpSession::Initialize";
constexpr char kConnectionContext[] = "KVWinHttp::CKVWinHttpConnection::Initialize";

} // namespace

CKVWinHttpSession::CKVWinHttpSession() = default;
CKVWinHttpSession::~CKVWinHttpSession() {
    Close();
}

// Resets m_bOpen first, so any failure leaves the session closed even if it was open before. The
// proxy record is copied only when it is given and bEnabled is set. Example: strServer "proxy"
// with strPort "" gives the name "proxy:" and passes, because an empty port has no non-digit
// character. Port "80a" fails with EINVAL.
HRESULT CKVWinHttpSession::Initialize(const InternetProxySettings* pProxySettings,
                                      uint32_t dwFlags) {
    m_bOpen = false;
    uint32_t error = 0;
    try {
        // Clears the record and name of an earlier Initialize, so a later call without a proxy
        // does not keep the old proxy.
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
            // The proxy server must be a host name and the port may hold only decimal digits, or
            // be empty.
            error = EINVAL;
        }
        if (error == 0) {
            // The global transport setup runs only when every check passed, just before the
            // session counts as open.
            net::CurlGlobalInit();
            m_bOpen = true;
        }
        // The return value depends only on m_bOpen. The branches differ only in the log text,
        // which names the proxy server when a proxy record was taken.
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
        // Reached when copying the proxy record or building the name runs out of memory. The
        // session stays closed.
        m_bOpen = false;
        return HRESULT_FROM_WIN32(ENOMEM);
    }
}

// Only clears the open flag. The proxy record, the proxy name and the CA file stay until the next
// Initialize.
void CKVWinHttpSession::Close() {
    m_bOpen = false;
}

CKVWinHttpConnection::CKVWinHttpConnection() = default;
CKVWinHttpConnection::~CKVWinHttpConnection() {
    Close();
}

// The server, port and session pointer are stored before they are checked, so they stay set even
// when this returns an error and the connection stays closed. A null or closed session gives
// EBADF, and a server that is not a host name gives EINVAL.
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

// Only clears the open flag. The session pointer, server and port are kept.
void CKVWinHttpConnection::Close() {
    m_bOpen = false;
}

} // namespace KVWinHttp
