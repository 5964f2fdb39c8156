#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Conversions between UTF-8, the program's own text, and UTF-16, which the
// log file and the documents' XML text use.
namespace platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character that starts at text[pos] into cp and returns the
// number of bytes it takes (at least 1). An invalid sequence yields U+FFFD
// for its longest valid beginning, as Unicode recommends, so a stray byte
// never swallows the valid characters after it. Overlong forms, surrogates
// and values above U+10FFFF are invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t& cp);

// Appends one character as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// Appends one character as UTF-16 (a surrogate pair above U+FFFF).
void AppendUtf16(std::u16string& out, char32_t cp);

std::u16string Utf8ToUtf16(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace platform
