/*
 * Searches kPrivilegedMethods in order: an entry matches when the interface names are equal and
 * its member is null or equal.
 */
#include "product/PrivilegedMethods.h"

namespace product {

bool IsPrivilegedMethod(std::string_view interfaceName, std::string_view member) {
    if (interfaceName.empty()) {
        return false;
    }
    for (const CPrivilegedMethod& method : kPrivilegedMethods) {
        if (interfaceName == method.interfaceName &&
            (method.member == nullptr || member == method.member)) {
            return true;
        }
    }
    return false;
}

} // namespace product
