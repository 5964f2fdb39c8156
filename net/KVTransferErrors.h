#pragma once

#include <cstdint>

#include <curl/curl.h>

namespace KVWinHttp {

// The errno-like code of a transfer that failed with code; osErrno is the
// system's error of the last socket call, when libcurl kept one.
uint32_t ErrnoOf(CURLcode code, long osErrno);

} // namespace KVWinHttp
