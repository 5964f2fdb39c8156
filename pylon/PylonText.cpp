/*
 * Byte-limited handling of UTF-8 text and atol-style number reading for the other pylon files;
 * CopyToBuffer relies on CutUtf8 to fit text into size - 1 bytes plus its NUL.
 */
#include "pylon/PylonText.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace pylon {

std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    // text[maxBytes] exists here since text is longer than maxBytes. "aé" (bytes 61 C3 A9) cut to
    // 2 starts at A9, steps back to C3 and keeps "a".
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that
    // would be cut, and leave it out.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

void CopyToBuffer(char* buffer, int size, std::string_view text) {
    if (buffer == nullptr || size < 1) {
        return;
    }
    const std::string kept = CutUtf8(text, static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, kept.data(), kept.size());
    buffer[kept.size()] = '\0';
}

int32_t ReadInt(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + (text[pos] - '0');
        // Stopping just past INT32_MAX + 1 keeps the int64 from overflowing on long digit runs,
        // yet "-2147483648" still negates to exactly INT32_MIN before the clamp.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
            break;
        }
    }
    if (negative) {
        value = -value;
    }
    value = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(value);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace pylon
