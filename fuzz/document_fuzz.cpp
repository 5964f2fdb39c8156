// Reads fuzzer input as one document class, both as bytes in whatever
// encoding they declare and as UTF-16 text. Besides crashes it catches a
// document that is accepted but cannot be written, or whose written text does
// not read back to the same text: the reader and the writer must agree on
// everything the reader accepts.
#include "documents/EmailAVConfig/EmailAVConfig.h"
#include "documents/PylonManifest/PylonManifest.h"
#include "documents/ScanConfig/ScanConfig.h"
#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "documents/ServiceConfig/ServiceConfig.h"
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"
#include "documents/Telemetry/Telemetry.h"
#include "documents/ThreatDefinitionsConfig/ThreatDefinitionsConfig.h"
#include "documents/Winnow/Winnow.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// FUZZ_DOCUMENT names the class; the build makes one target per class.
using Document = FUZZ_DOCUMENT;

namespace {

void CheckRoundTrip(const Document& read) {
    std::string first;
    std::string error;
    if (!KvXml::MarshalToUtf8(read, first, nullptr, &error)) {
        std::fprintf(stderr, "accepted document cannot be written: %s\n", error.c_str());
        std::abort();
    }
    Document reread;
    if (!KvXml::UnmarshalFromBytes(reread, first.data(), first.size(), nullptr, &error)) {
        std::fprintf(stderr, "written document is refused: %s\n%s\n", error.c_str(), first.c_str());
        std::abort();
    }
    std::string second;
    if (!KvXml::MarshalToUtf8(reread, second) || second != first) {
        std::fprintf(stderr, "written text changes on the second round:\n%s\n%s\n", first.c_str(),
                     second.c_str());
        std::abort();
    }
    std::u16string utf16;
    if (!KvXml::Marshal(read, utf16)) {
        std::fprintf(stderr, "accepted document cannot be written as UTF-16\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Document fromBytes;
    if (KvXml::UnmarshalFromBytes(fromBytes, data, size)) {
        CheckRoundTrip(fromBytes);
    }
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    Document fromText;
    if (KvXml::Unmarshal(fromText, text.c_str())) {
        CheckRoundTrip(fromText);
    }
    return 0;
}
