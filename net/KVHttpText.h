#pragma once

// Small text checks of the asynchronous HTTP wrapper.

#include <algorithm>
#include <string>
#include <string_view>

namespace KVWinHttp {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) ==
                      (y >= 'A' && y <= 'Z' ? y + ('a' - 'A') : y);
           });
}

inline std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// An HTTP method is a token; anything else could smuggle text into the request line.
inline bool IsToken(const std::string& text) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

// A host name or address as a URL may carry it: no blanks, no control
// characters and none of the characters that end the authority part.
inline bool IsHostName(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
               std::string_view("/\\?#@[]").find(c) != std::string_view::npos;
    });
}

// An IPv6 address goes into a URL in brackets.
inline std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace KVWinHttp
