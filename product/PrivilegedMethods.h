#pragma once

// The product service's methods that only root may call: those that change
// the product, and the one that reads a document carrying a secret (the
// service configuration holds the product's proxy password). The bus policy
// (com.ombra.KVAMService.conf) refuses them to everyone else; a wizard that
// runs as the user has its privileged helper call them.

#include "product/ProductBus.h"

#include <string>
#include <string_view>

namespace product {

struct CPrivilegedMethod {
    const char* interfaceName; // below kInterfacePrefix
    const char* member;
};

inline constexpr CPrivilegedMethod kPrivilegedMethods[] = {
    {"IKVService", "GetConfig"},
    {"IKVService", "SetConfig"},
    {"IKVScanControl", "SetConfig"},
    {"IKVScanControl", "Scan"},
    {"IKVActiveProtection", "EnableAP"},
    {"IKVThreatDefinitions", "SetConfig"},
    {"IKVThreatDefinitions", "ApplyThreatUpdate"},
    {"IKVThreatDefinitions", "AnswerPreUpdate"},
    {"IKVEmailAV", "SetConfig"},
    {"IKVFirewall", "FwResetToDefault"},
};

// interfaceName is the full name on the bus ("com.ombra.KVAMService.IKVService").
inline bool IsPrivilegedMethod(std::string_view interfaceName, std::string_view member) {
    const std::string_view prefix = kInterfacePrefix;
    if (interfaceName.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const std::string_view shortName = interfaceName.substr(prefix.size());
    for (const CPrivilegedMethod& method : kPrivilegedMethods) {
        if (shortName == method.interfaceName && member == method.member) {
            return true;
        }
    }
    return false;
}

} // namespace product
