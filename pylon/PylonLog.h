#pragma once

#include "pylon/include/pylon.h"

#include <cstdarg>
#include <string>

// The client's logging hook: one process-wide function pointer, null at
// start. Every log line of the client is formatted here and handed to it;
// while it is null nothing is formatted at all.
namespace pylon {

inline constexpr char kSystemDownload[] = "PylonDownload";
inline constexpr char kSystemUpdate[] = "PylonUpdateThreats";

// Sets the hook and returns the pointer it was given.
PylonLoggingCallback SetLoggingHook(PylonLoggingCallback hook);
PylonLoggingCallback LoggingHook();

// Formats into 2048 UTF-16 units of which at most 2047 are kept, then calls
// the hook. Never throws.
void Log(int level, const char* system, const char* context, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The formatting step alone.
std::string FormatLimited(const char* format, va_list args);

} // namespace pylon
