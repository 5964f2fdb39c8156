/*
 * One once_flag guards both steps, so concurrent first callers run the SIGPIPE check and libcurl's
 * global init only once.
 */
#include "net/CurlGlobal.h"

#include <csignal>
#include <mutex>

#include <curl/curl.h>

namespace net {

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // Passing null as the new action only reads the current disposition, so a handler set
        // elsewhere is kept.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

} // namespace net
