// The privileged helper's reading of a request: what the wizard's end of the
// channel sends reaches a root process. Every message must read without a
// fault, and a message that reads as a request must be exactly the message
// that request is written as, byte for byte: nothing is ignored, nothing
// read twice.
#include "helper/HelperProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto request = helper::ReadRequest(bytes)) {
        if (helper::WriteRequest(*request).Bytes() != bytes) {
            __builtin_trap();
        }
    }
    return 0;
}
