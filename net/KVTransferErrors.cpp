/*
 * Maps a libcurl result code to the errno-style code a transfer reports. For connect, send and
 * receive failures, the socket's own error number is preferred when libcurl kept one in range;
 * otherwise a fixed code stands in. Other results fall into groups: resolution, time-out, memory,
 * bad input, cancelled transfers, and TLS or protocol faults. Anything unlisted becomes EIO.
 */
#include "net/KVTransferErrors.h"

#include <cerrno>

namespace KVWinHttp {

uint32_t ErrnoOf(CURLcode code, long osErrno) {
    // Only 1 to 0xFFFF counts as a kept error. A value of 0 means none, so a failed connect with
    // osErrno 0 reports ECONNREFUSED.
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

} // namespace KVWinHttp
