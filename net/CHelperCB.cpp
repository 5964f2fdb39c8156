// The callback object the program hands to every download.

#include "net/KVAMInternetAccess.h"

#include "log/Log.h"
#include "platform/Utf.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace {

// Units of the formatting buffer of CHelperCB::Log; at most one less survive.
constexpr std::size_t kLogUnits = 2048;

} // namespace

CHelperCB::CHelperCB() : CHelperCB(std::string(), 0, nullptr, nullptr) {}

CHelperCB::CHelperCB(std::string name, int totalSize, PylonProgressCallback callback,
                     void* userData)
    : m_strName(std::move(name)), m_nTotalSize(totalSize), m_pfnCallback(callback),
      m_pUserData(userData), m_nFlag(1) {}

bool CHelperCB::Progress(uint32_t bytesReceived) {
    if (m_pfnCallback == nullptr) {
        return true;
    }
    return m_pfnCallback(m_pUserData, m_strName.c_str(), 0, m_nTotalSize, bytesReceived,
                         &m_nFlag) != 0;
}

void CHelperCB::Log(int level, const char* system, const char* context, const char* format, ...) {
    try {
        // Room for the 2047 UTF-16 units that survive, at up to three bytes each.
        char buffer[3 * kLogUnits + 64];
        va_list args;
        va_start(args, format);
        const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (length < 0) {
            buffer[0] = '\0';
        }
        const std::string_view formatted(buffer);
        std::string kept;
        std::size_t units = 0;
        for (std::size_t pos = 0; pos < formatted.size();) {
            char32_t cp = 0;
            const std::size_t bytes = platform::DecodeUtf8(formatted, pos, cp);
            const std::size_t needed = cp > 0xFFFF ? 2 : 1;
            if (units + needed > kLogUnits - 1) {
                break;
            }
            units += needed;
            kept.append(formatted.substr(pos, bytes));
            pos += bytes;
        }
        // The formatted text is the format of a second pass without
        // arguments: "%%" gives '%'. Any other conversion has no argument to
        // take, so it is written as it stands instead.
        std::string message;
        message.reserve(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            message += kept[i];
            if (kept[i] == '%' && i + 1 < kept.size() && kept[i + 1] == '%') {
                ++i;
            }
        }
        LogLine(level, system, context, message.c_str());
    } catch (...) {
        // A line that cannot be logged is lost.
    }
}
