#include "pylon/PylonLog.h"

#include "platform/Utf.h"

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

namespace pylon {

namespace {

// The formatting buffer holds this many UTF-16 units; one is the terminator.
constexpr std::size_t kLogUnits = 2048;

std::atomic<PylonLoggingCallback> g_hook{nullptr};

} // namespace

PylonLoggingCallback SetLoggingHook(PylonLoggingCallback hook) {
    g_hook.store(hook, std::memory_order_release);
    return hook;
}

PylonLoggingCallback LoggingHook() {
    return g_hook.load(std::memory_order_acquire);
}

std::string FormatLimited(const char* format, va_list args) {
    // Up to three bytes per kept unit (four per surrogate pair, which counts
    // two units) plus room to see that the text went on.
    std::vector<char> buffer(3 * kLogUnits + 8);
    const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    if (length < 0) {
        return std::string();
    }
    const std::string_view formatted(buffer.data());
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < formatted.size()) {
        char32_t cp = 0;
        const std::size_t bytes = platform::DecodeUtf8(formatted, pos, cp);
        const std::size_t needed = cp > 0xFFFF ? 2 : 1;
        if (units + needed > kLogUnits - 1) {
            break;
        }
        units += needed;
        pos += bytes;
    }
    return std::string(formatted.substr(0, pos));
}

void Log(int level, const char* system, const char* context, const char* format, ...) {
    const PylonLoggingCallback hook = LoggingHook();
    if (hook == nullptr) {
        return;
    }
    try {
        va_list args;
        va_start(args, format);
        const std::string message = FormatLimited(format, args);
        va_end(args);
        hook(level, system, context, message.c_str());
    } catch (...) {
        // A line that cannot be formatted is lost; the operation goes on.
    }
}

} // namespace pylon
