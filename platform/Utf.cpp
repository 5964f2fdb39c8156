/*
 * Converts between UTF-8 and UTF-16 one code point at a time. DecodeUtf8 reads one character or a
 * replacement, AppendUtf16 and AppendUtf8 write one, and the two whole-string converters loop over
 * them. Invalid input never stops a conversion; it turns into U+FFFD and decoding resumes after
 * the bytes consumed.
 */
#include "platform/Utf.h"

namespace platform {

std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp) {
    // The caller must pass pos < text.size().
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    int continuation = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which are
    // overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        value = lead & 0x0F;
        // Overlong forms and the surrogate range are not characters.
        if (lead == 0xE0) {
            // After E0 the second byte must be A0..BF, else the value would be below U+0800; after
            // ED it must be 80..9F, which keeps out U+D800..U+DFFF.
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        value = lead & 0x07;
        // Overlong forms and values above U+10FFFF are not characters.
        if (lead == 0xF0) {
            // After F0 the second byte must be 90..BF (else below U+10000); after F4 it must be
            // 80..8F (else above U+10FFFF).
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        cp = kReplacementCharacter;
        return 1;
    }
    std::size_t next = pos + 1;
    for (int i = 0; i < continuation; ++i, ++next) {
        if (next >= text.size()) {
            cp = kReplacementCharacter;
            return next - pos;
        }
        const auto byte = static_cast<unsigned char>(text[next]);
        // Returns only the bytes accepted so far: for E2 82 41 it returns 2, so 41 is decoded next
        // as "A".
        if (byte < low || byte > high) {
            cp = kReplacementCharacter;
            return next - pos;
        }
        // Only the first continuation byte has a narrowed range.
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (byte & 0x3F);
    }
    cp = value;
    return next - pos;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t offset = cp - 0x10000;
        // U+1F600 gives offset 0xF600, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        out += static_cast<char16_t>(0xD800 + (offset >> 10));
        out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += DecodeUtf8(text, pos, cp);
        AppendUtf16(out, cp);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Reverses AppendUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = kReplacementCharacter;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace platform
