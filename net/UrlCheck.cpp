/*
 * Parses a URL with libcurl's URL API and accepts it only when it has an http or https scheme and
 * a non-empty host. The deleters free every curl handle and string on each return path.
 */
#include "net/UrlCheck.h"

#include <memory>
#include <string>

#include <curl/curl.h>

namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

} // namespace

bool IsValidHttpUrl(std::string_view url) {
    if (url.empty()) {
        return false;
    }
    std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
    if (!handle) {
        return false;
    }
    const std::string text(url);
    // With flags 0 the parser requires a scheme, so text such as "example.com/x" is rejected here.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    const bool haveScheme = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    // Wrapped at once so the string is freed even when the host lookup that follows fails.
    std::unique_ptr<char, CurlTextFree> schemeText(scheme);
    const bool haveHost = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    std::unique_ptr<char, CurlTextFree> hostText(host);
    if (!haveScheme || !haveHost || host == nullptr || *host == '\0') {
        return false;
    }
    const std::string_view schemeName(scheme);
    return schemeName == "http" || schemeName == "https";
}
