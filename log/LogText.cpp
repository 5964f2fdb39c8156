#include "log/LogText.h"

#include <climits>
#include <cstring>

namespace logtext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character that starts at text[pos] into cp and returns the
// number of bytes it takes (at least 1). An invalid sequence yields U+FFFD
// for its longest valid beginning, as Unicode recommends, so a stray byte
// never swallows the valid characters after it.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    int continuation = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0F;
        // Overlong forms and the surrogate range are not characters.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
        // Overlong forms and values above U+10FFFF are not characters.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        cp = kReplacement;
        return 1;
    }
    std::size_t next = pos + 1;
    for (int i = 0; i < continuation; ++i, ++next) {
        if (next >= text.size()) {
            cp = kReplacement;
            return next - pos;
        }
        const auto byte = static_cast<unsigned char>(text[next]);
        if (byte < low || byte > high) {
            cp = kReplacement;
            return next - pos;
        }
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (byte & 0x3F);
    }
    cp = value;
    return next - pos;
}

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
        const std::size_t length = DecodeUtf8(text, pos, cp);
        const std::size_t units = cp >= 0x10000 ? 2 : 1;
        if (maxUnits - added < units) {
            break;
        }
        if (cp >= 0x10000) {
            const char32_t offset = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (offset >> 10));
            out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else if (blankLineBreaks && (cp == U'\r' || cp == U'\n')) {
            out += u' ';
        } else {
            out += static_cast<char16_t>(cp);
        }
        added += units;
        pos += length;
    }
}

std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        pos += DecodeUtf8(text, pos, cp);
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
