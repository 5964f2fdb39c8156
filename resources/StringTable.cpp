#include "resources/StringTable.h"

#include <algorithm>
#include <array>
#include <utility>

namespace resources {

namespace {

// Sorted by id.
constexpr std::array<std::pair<unsigned, const char*>, 10> kStrings{{
    {208, "6.0.0.0"},
    {214, "Ombra"},
    {217, "Ombra"},
    {222, "Kelvane"},
    {225, "KelvaneBeta"},
    {226, "EN"},
    {238, "This program supports the following command-line parameters:\r\n"
          "\r\n"
          "/proxyserver <address>\r\n"
          "The address of a proxy server to use to connect to the internet.\r\n"
          "\r\n"
          "/proxyport <number>\r\n"
          "The port number to use on the proxy server."},
    {259, "Ombra Setup was not able to initalize the Windows OLE library and cannot continue."
          "\r\n\r\nPlease contact technical support for guidence."},
    {1141, "\\Ombra\\Setup"},
    {57344, "Ombra Setup"},
}};

} // namespace

std::optional<std::string> LoadString(unsigned id) {
    auto it = std::lower_bound(kStrings.begin(), kStrings.end(), id,
                               [](const auto& entry, unsigned key) { return entry.first < key; });
    if (it == kStrings.end() || it->first != id) {
        return std::nullopt;
    }
    return std::string(it->second);
}

std::string String(unsigned id) {
    return LoadString(id).value_or(std::string());
}

} // namespace resources
