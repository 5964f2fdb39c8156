#pragma once

// The layout of a signed file, which both the signature check and the
// download (which digests the signed content as it arrives) read:
//
//   [content: N bytes][signature: L bytes][L: 8 bytes, little-endian][marker: 8 bytes "OMBRASIG"]
//
// The signature is a DER-encoded CMS SignedData without encapsulated content
// (detached), whose content is the N bytes before it, taken as binary. A
// file whose last 8 bytes are not the marker is not signed.

#include "platform/FileIdentity.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace CVInstallHelper {

inline constexpr char kSignatureMarker[] = "OMBRASIG";
inline constexpr std::size_t kSignatureMarkerSize = sizeof kSignatureMarker - 1;
// The length field and the marker that close every signed file.
inline constexpr std::size_t kSignatureTrailerSize = 8 + kSignatureMarkerSize;
// A signature with its certificates fits easily; a length field above this is
// refused instead of being read.
inline constexpr uint64_t kMaxSignatureSize = 1024 * 1024;

enum class TrailerState {
    Signed,
    NotSigned,  // no marker at the end of the file
    Unreadable, // a marker, but a length that cannot be that of a signature
};

// Reads the last kSignatureTrailerSize bytes of a file of fileSize bytes
// (at least that many). The length comes from the file, so it is checked
// before anything is read by it: it must leave room in the file and stay
// within reason. blockSize is the signature's length when Signed.
inline TrailerState ReadSignatureTrailer(const unsigned char* trailer, uint64_t fileSize,
                                         uint64_t& blockSize) {
    for (std::size_t i = 0; i < kSignatureMarkerSize; ++i) {
        if (trailer[8 + i] != static_cast<unsigned char>(kSignatureMarker[i])) {
            return TrailerState::NotSigned;
        }
    }
    blockSize = 0;
    for (int i = 7; i >= 0; --i) {
        blockSize = blockSize << 8 | trailer[i];
    }
    if (blockSize == 0 || blockSize > kMaxSignatureSize ||
        blockSize > fileSize - kSignatureTrailerSize) {
        return TrailerState::Unreadable;
    }
    return TrailerState::Signed;
}

// The SHA-256 of a signed file's content, taken while the file was written,
// and the file as it was then. It vouches for the content only while the
// file is exactly that file.
struct SignedContentDigest {
    platform::FileIdentity file;
    uint64_t contentSize = 0;
    std::array<unsigned char, 32> sha256{};
};

} // namespace CVInstallHelper
