#pragma once

// The product service's methods that only root may call: those that change
// the product and the one that answers with a secret (the service
// configuration carries the proxy password). The bus policy
// (com.ombra.KVAMService.conf) refuses exactly these to every other account,
// and the privileged helper makes these calls on the wizard's behalf. Every
// other method of the interface definition only reads and is open to every
// local account.

#include "product/ProductBus.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace product {

// An interface name as it appears on the bus: kInterfacePrefix followed by
// the short name, put together at compile time.
template <std::size_t N>
struct CQualifiedInterface {
    static constexpr std::size_t kPrefixLength = std::char_traits<char>::length(kInterfacePrefix);

    consteval CQualifiedInterface(const char (&shortName)[N]) {
        for (std::size_t i = 0; i < kPrefixLength; ++i) {
            name[i] = kInterfacePrefix[i];
        }
        for (std::size_t i = 0; i < N; ++i) {
            name[kPrefixLength + i] = shortName[i];
        }
    }

    // NUL-terminated: the short name's terminator comes along.
    char name[kPrefixLength + N]{};
};

inline constexpr CQualifiedInterface kIKVServiceInterface{"IKVService"};
inline constexpr CQualifiedInterface kIKVActiveProtectionInterface{"IKVActiveProtection"};
inline constexpr CQualifiedInterface kIKVScanControlInterface{"IKVScanControl"};
inline constexpr CQualifiedInterface kIKVThreatDefinitionsInterface{"IKVThreatDefinitions"};
inline constexpr CQualifiedInterface kIKVEmailAVInterface{"IKVEmailAV"};
inline constexpr CQualifiedInterface kIKVFirewallInterface{"IKVFirewall"};

struct CPrivilegedMethod {
    const char* interfaceName;
    // Null stands for every member of the interface.
    const char* member;
};

inline constexpr CPrivilegedMethod kPrivilegedMethods[] = {
    // The service configuration: reading it reveals the proxy password.
    {kIKVServiceInterface.name, "GetConfig"},
    {kIKVServiceInterface.name, "SetConfig"},
    {kIKVActiveProtectionInterface.name, "EnableAP"},
    {kIKVScanControlInterface.name, "Scan"},
    {kIKVScanControlInterface.name, "SetConfig"},
    {kIKVThreatDefinitionsInterface.name, "SetConfig"},
    {kIKVThreatDefinitionsInterface.name, "ApplyThreatUpdate"},
    // Holding a definitions update back is a change as well.
    {kIKVThreatDefinitionsInterface.name, "AnswerPreUpdate"},
    {kIKVEmailAVInterface.name, "SetConfig"},
    {kIKVFirewallInterface.name, "FwResetToDefault"},
    // The stand-in service's commands stop, restart and break it.
    {kTestbedInterface, nullptr},
};

// True when the method is in kPrivilegedMethods. Names compare exactly, as
// the bus compares them; an empty interface name matches nothing.
bool IsPrivilegedMethod(std::string_view interfaceName, std::string_view member);

} // namespace product
