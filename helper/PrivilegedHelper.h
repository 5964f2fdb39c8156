#pragma once

// The program's second role: the privileged helper that a wizard running as
// an ordinary user starts through the elevation command (the protocol and
// what the helper does are described in helper/HelperProtocol.h).
//
// What the helper trusts: only what root controls. It starts from a fixed
// environment of its own; the root prefix and the system bus that the
// environment names are honoured only when root itself started the helper
// (tests, demonstrations), never when it works for another user. It reads
// the machine settings and the publisher certificates, which root owns; of
// the user's it takes only the files the wizard hands it as descriptors, and
// those it copies into its staging folder and verifies before anything runs
// or loads them. The programs it starts get a clean environment of root's.

#include <sys/types.h>

namespace helper {

// Serves the wizard on descriptor 0 (a sequenced-packet socket) until the
// wizard closes it; the process's exit status. Called by main() before
// anything else opens a file or reads the environment.
int RunPrivilegedHelper();

} // namespace helper
