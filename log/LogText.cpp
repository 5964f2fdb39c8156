#include "log/LogText.h"

#include "platform/Utf.h"

#include <climits>
#include <cstring>

namespace logtext {

namespace {

struct ResultText {
    uint32_t code;
    const char* text;
};

// Result codes that components report in place of an errno value. Codes of
// the Win32 facility (7) keep their full value here, since their low part is
// not an errno value: 5 there means "access denied", not an I/O error.
constexpr ResultText kResultTexts[] = {
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80070005, "Access is denied"},
    {0x80070006, "The handle is invalid"},
    {0x8007000E, "Not enough memory resources are available to complete this operation"},
    {0x80070057, "The parameter is incorrect"},
};

} // namespace

void AppendUtf16(std::u16string& out, std::string_view text, std::size_t maxUnits,
                 bool blankLineBreaks) {
    std::size_t added = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t length = platform::DecodeUtf8(text, pos, cp);
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        if (maxUnits - added < units) {
            break;
        }
        if (blankLineBreaks && (cp == U'\r' || cp == U'\n')) {
            cp = U' ';
        }
        platform::AppendUtf16(out, cp);
        added += units;
        pos += length;
    }
}

std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        pos += platform::DecodeUtf8(text, pos, cp);
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

void AppendUtf16Le(std::string& out, std::u16string_view text) {
    for (const char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
}

std::string_view SystemErrorText(uint32_t code) {
    for (const auto& entry : kResultTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // The description, unlike strerror, is null for a value without a real
    // text instead of a made-up "Unknown error N".
    if (code <= static_cast<uint32_t>(INT_MAX)) {
        if (const char* text = ::strerrordesc_np(static_cast<int>(code))) {
            return text;
        }
    }
    return {};
}

} // namespace logtext
