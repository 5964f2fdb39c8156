/*
 * Converts between the text of attributes and text children and the typed members the declaration
 * tables point at, choosing the conversion by a Type tag through void pointers, and names each
 * type for error messages. The reader and ApplyDefaults parse with ParseValue; the writer formats
 * with FormatValue and checks every value with IsXmlText before putting it in a document. UTF-8
 * and UTF-16 conversions refuse malformed input instead of passing it on.
 */
#include "documents/KvXmlDetail.h"

#include "platform/Utf.h"

#include <charconv>
#include <string>

namespace KvXml {

using namespace detail;

namespace {

// from_chars takes no leading space, so callers pass collapsed text. Trailing characters ("12a")
// leave ptr short of end, and overflow ("4294967296" for uint32) gives an error code; both return
// false. "+-5" is refused, and allowMinus=false refuses "-5" before from_chars sees it.
template <class T>
bool ParseInteger(std::string_view text, bool allowMinus, T& out) {
    // XML Schema integers allow a leading "+", which from_chars does not.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false;
        }
    }
    if (text.empty() || (!allowMinus && text.front() == '-')) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

} // namespace

namespace detail {

// Booleans and numbers are read after white-space collapsing, so only the
// white space around the value can go.
std::string_view Collapse(std::string_view text) {
    // Only leading and trailing space is removed; inner space stays, so "1 2" still fails as a
    // number.
    while (!text.empty() && IsXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// out must point to the C++ type that matches type. A number or boolean is written only after it
// parses, and a String always succeeds.
bool ParseValue(Type type, std::string_view text, void* out) {
    switch (type) {
    case Type::String:
        static_cast<std::string*>(out)->assign(text);
        return true;
    case Type::Bool: {
        const std::string_view value = Collapse(text);
        // Only these lowercase forms are accepted, so "True" and "yes" fail.
        if (value == "true" || value == "1") {
            *static_cast<bool*>(out) = true;
        } else if (value == "false" || value == "0") {
            *static_cast<bool*>(out) = false;
        } else {
            return false;
        }
        return true;
    }
    case Type::UInt32: {
        std::uint32_t value = 0;
        if (!ParseInteger(Collapse(text), false, value)) {
            return false;
        }
        *static_cast<std::uint32_t*>(out) = value;
        return true;
    }
    case Type::Int32: {
        std::int32_t value = 0;
        if (!ParseInteger(Collapse(text), true, value)) {
            return false;
        }
        *static_cast<std::int32_t*>(out) = value;
        return true;
    }
    case Type::Int64: {
        std::int64_t value = 0;
        if (!ParseInteger(Collapse(text), true, value)) {
            return false;
        }
        *static_cast<std::int64_t*>(out) = value;
        return true;
    }
    }
    // A type value outside the enumerators fails.
    return false;
}

// Booleans are always written as "true" or "false", so a "1" that was read comes back as "true".
// Numbers are plain decimal, without a "+".
std::string FormatValue(Type type, const void* value) {
    switch (type) {
    case Type::String:
        return *static_cast<const std::string*>(value);
    case Type::Bool:
        return *static_cast<const bool*>(value) ? "true" : "false";
    case Type::UInt32:
        return std::to_string(*static_cast<const std::uint32_t*>(value));
    case Type::Int32:
        return std::to_string(*static_cast<const std::int32_t*>(value));
    case Type::Int64:
        return std::to_string(*static_cast<const std::int64_t*>(value));
    }
    return {};
}

const char* TypeName(Type type) {
    switch (type) {
    case Type::Bool:
        return "a boolean";
    case Type::UInt32:
        return "an unsigned 32-bit integer";
    case Type::Int32:
        return "a signed 32-bit integer";
    case Type::Int64:
        return "a 64-bit integer";
    case Type::String:
        return "a string";
    }
    return "";
}

// Converts UTF-8 to UTF-16, refusing a text that is not valid UTF-8.
bool ToUtf16(std::string_view text, std::u16string& out) {
    out.clear();
    // A UTF-8 text never needs more UTF-16 units than it has bytes, so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::DecodeUtf8(text, pos, cp);
        // A replacement character that was not literally EF BF BD in the input marks a decoding
        // failure, and it is refused.
        if (cp == platform::kReplacementCharacter &&
            text.compare(pos, length, "\xEF\xBF\xBD") != 0) {
            return false;
        }
        platform::AppendUtf16(out, cp);
        pos += length;
    }
    return true;
}

// Converts NUL-terminated UTF-16 to UTF-8, refusing a lone surrogate.
bool ToUtf8(const char16_t* text, std::string& out) {
    out.clear();
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t cp = *p;
        // A high surrogate needs a low one next; a terminating 0 fails this range check. Example:
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        // ASCII is appended directly as one byte.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            platform::AppendUtf8(out, cp);
        }
    }
    return true;
}

} // namespace detail

// XML 1.0 carries only these characters; libxml2 would write any other one
// as a character reference that no parser reads back, so such a value is
// refused before it can produce a document that cannot be read.
bool IsXmlText(std::string_view text) {
    // An empty text passes. U+0001 or U+FFFE, for example, fails.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::DecodeUtf8(text, pos, cp);
        if (cp == platform::kReplacementCharacter &&
            text.compare(pos, length, "\xEF\xBF\xBD") != 0) {
            return false;
        }
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) {
            return false;
        }
        pos += length;
    }
    return true;
}

// Parses each attribute's default text into its member. Without a default, "" works for String,
// while for booleans and numbers it fails and they fall back to false or 0. A default that does
// not parse falls back the same way. Markers are cleared, so an attribute written only when set is
// left out until something assigns it. Children are not touched.
void ApplyDefaults(CElement& element, const ElementDecl& declaration) {
    for (const AttributeDecl& decl : declaration.attributes) {
        void* value = decl.value(element);
        const char* text = decl.defaultValue != nullptr ? decl.defaultValue : "";
        if (!ParseValue(decl.type, text, value)) {
            // No default text: false, 0 or "".
            ParseValue(decl.type, decl.type == Type::Bool ? "false" : "0", value);
        }
        if (decl.marker != nullptr) {
            *decl.marker(element) = false;
        }
    }
}

} // namespace KvXml
