#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {
class ISettingsStore;
}

// The signature of downloaded setups and packages.
//
// A signed file carries its signature at its end:
//
//   [content: N bytes][signature: L bytes][L: 8 bytes, little-endian][marker: 8 bytes "OMBRASIG"]
//
// The signature is a DER-encoded CMS SignedData without encapsulated content
// (detached), whose content is the N bytes before it, taken as binary. It
// carries the signer's certificate and any intermediate certificates. A file
// whose last 8 bytes are not the marker is not signed.
//
// The signer's certificate must chain to one of the trusted publisher
// certificates: those the program ships, or those of the PEM file that the
// machine setting PublisherCertificates under SOFTWARE\Ombra\InstallOmbra
// names (for test beds and demonstrations). A root process takes that file
// only when root alone can change it (platform::IsRootTrustedPath), and
// otherwise logs why and keeps to the shipped certificates. The system's own
// certificate store is never consulted.
namespace CVInstallHelper {

inline constexpr char kSignatureMarker[] = "OMBRASIG";
inline constexpr std::size_t kSignatureMarkerSize = sizeof kSignatureMarker - 1;
// The length field and the marker that close every signed file.
inline constexpr std::size_t kSignatureTrailerSize = 8 + kSignatureMarkerSize;
// A signature with its certificates fits easily; a length field above this is
// refused instead of being read.
inline constexpr uint64_t kMaxSignatureSize = 1024 * 1024;

// Where the machine setting lives that replaces the shipped certificates.
inline constexpr const char* kSignatureSettingsKey = "SOFTWARE\\Ombra\\InstallOmbra";
inline constexpr const char* kPublisherCertificatesValue = "PublisherCertificates";

// True when the file is signed and the signature verifies against the trusted
// publisher certificates (the machine setting of the settings store, else the
// shipped ones). Every outcome is logged.
bool VerifyEmbeddedSignature(const std::filesystem::path& path);
bool VerifyEmbeddedSignature(const std::filesystem::path& path, platform::ISettingsStore& settings);

// As above against exactly the certificates of trustedPem (PEM text, one or
// more certificates). No certificate in it means nothing is trusted.
bool VerifyEmbeddedSignatureWith(const std::filesystem::path& path, const std::string& trustedPem);

} // namespace CVInstallHelper
