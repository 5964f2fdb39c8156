/*
 * Turns the Proxy-Authenticate fields of a reply into a mask of WinHTTP scheme flags. Each field
 * is split at commas outside quotes. A piece counts as a scheme only when its first word is not
 * followed by '='. SchemeBit maps known names without regard to case and gives 0 for any other
 * name, so unknown schemes add nothing.
 */
#include "net/KVResponseHead.h"

#include "net/KVWinHttp.h"

namespace KVWinHttp {

namespace {

uint32_t SchemeBit(std::string_view scheme) {
    if (EqualsNoCase(scheme, "Basic")) {
        return WINHTTP_AUTH_SCHEME_BASIC;
    }
    if (EqualsNoCase(scheme, "NTLM")) {
        return WINHTTP_AUTH_SCHEME_NTLM;
    }
    if (EqualsNoCase(scheme, "Passport1.4")) {
        return WINHTTP_AUTH_SCHEME_PASSPORT;
    }
    if (EqualsNoCase(scheme, "Digest")) {
        return WINHTTP_AUTH_SCHEME_DIGEST;
    }
    if (EqualsNoCase(scheme, "Negotiate")) {
        return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    }
    return 0;
}

} // namespace

uint32_t ProxyAuthSchemes(const ResponseHead& head) {
    uint32_t schemes = 0;
    for (const auto& [name, value] : head.headers) {
        if (!EqualsNoCase(name, "Proxy-Authenticate")) {
            continue;
        }
        std::vector<std::string_view> pieces;
        bool quoted = false;
        size_t start = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            // An escaped quote does not toggle the quoted state, so the comma in realm="a,b" stays
            // inside its piece.
            if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
                quoted = !quoted;
            } else if (value[i] == ',' && !quoted) {
                pieces.push_back(std::string_view(value).substr(start, i - start));
                start = i + 1;
            }
        }
        pieces.push_back(std::string_view(value).substr(start));
        for (std::string_view piece : pieces) {
            piece = Trim(piece);
            const size_t end = piece.find_first_of(" \t=");
            const std::string_view token = piece.substr(0, end);
            const size_t next =
                end == std::string_view::npos ? end : piece.find_first_not_of(" \t", end);
            // Example: Basic realm="a,b", NTLM splits into Basic realm="a,b" and NTLM, and both
            // are schemes; a piece such as charset=UTF-8 is a parameter and is skipped.
            const bool isParameter = next != std::string_view::npos && piece[next] == '=';
            if (!token.empty() && !isParameter) {
                schemes |= SchemeBit(token);
            }
        }
    }
    return schemes;
}

} // namespace KVWinHttp
