#pragma once

#include "net/KVHttpText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KVWinHttp {

// One header block of a reply: the status line's code and the header fields.
struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* Find(std::string_view name) const {
        for (const auto& [fieldName, value] : headers) {
            if (EqualsNoCase(fieldName, name)) {
                return &value;
            }
        }
        return nullptr;
    }
};

// The schemes that the Proxy-Authenticate fields of a reply offer. A field may
// hold several challenges separated by commas; each starts with the scheme
// name, and the commas between its own parameters (name=value, values
// possibly quoted) do not start a new one.
uint32_t ProxyAuthSchemes(const ResponseHead& head);

} // namespace KVWinHttp
