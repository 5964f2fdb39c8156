#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Small text helpers of the update-service client. Every text is UTF-8; a
// limit counts bytes and never cuts inside a character.
namespace pylon {

// The first maxBytes bytes of text, shortened to a whole character.
std::string CutUtf8(std::string_view text, std::size_t maxBytes);

// Copies text into a caller's buffer of size bytes, cut to fit with the
// terminating NUL; nothing happens when the buffer is null or size < 1.
void CopyToBuffer(char* buffer, int size, std::string_view text);

// Reads a number the way the C runtime's atol does: leading blanks, an
// optional sign, the digits that follow; 0 when there are none. Values beyond
// the 32-bit range are clamped to it.
int32_t ReadInt(std::string_view text);

// Compares ASCII letters without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A C string argument of the exported functions: null reads as empty.
inline std::string_view Arg(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

} // namespace pylon
