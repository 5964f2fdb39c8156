#pragma once

// Text helpers of the log writer: the UTF-8 to UTF-16 conversion with its
// unit limit, and the texts of system error codes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace logtext {

// Appends text, read as UTF-8, to out as UTF-16, adding at most maxUnits code
// units. A character that would not fit whole (a surrogate pair with room for
// one unit) is left out with everything after it. Each invalid or incomplete
// UTF-8 sequence becomes one U+FFFD, so that no input can stop the line from
// being written. With blankLineBreaks, every CR and every LF becomes a blank.
void AppendUtf16(std::u16string& out, std::string_view text, std::size_t maxUnits,
                 bool blankLineBreaks);

// The number of UTF-16 code units that text, read as UTF-8, converts to.
std::size_t Utf16Length(std::string_view text);

// Appends the UTF-16 units to out as little-endian bytes.
void AppendUtf16Le(std::string& out, std::u16string_view text);

// The text of a system error code: the texts of the common COM-style result
// codes, else the errno description. Empty when the code has no real text.
std::string_view SystemErrorText(uint32_t code);

} // namespace logtext
