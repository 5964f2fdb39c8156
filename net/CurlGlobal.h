#pragma once

namespace net {

// Initialises libcurl once per process, before the first transfer. It also
// ignores SIGPIPE when nobody handles it: transfers run with signals off, and
// a peer that drops a TLS connection must not end the program.
void CurlGlobalInit();

} // namespace net
