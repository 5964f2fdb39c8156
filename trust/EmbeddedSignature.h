#pragma once

#include "trust/SignatureFormat.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {
class ISettingsStore;
}

// The signature of downloaded setups and packages, at the end of the file
// as trust/SignatureFormat.h lays it out. It carries the signer's
// certificate and any intermediate certificates.
//
// The signer's certificate must chain to one of the trusted publisher
// certificates: those the program ships, or those of the PEM file that the
// machine setting PublisherCertificates under SOFTWARE\Ombra\InstallOmbra
// names (for test beds and demonstrations). A root process takes that file
// only when root alone can change it (platform::IsRootTrustedPath), and
// otherwise logs why and keeps to the shipped certificates. The system's own
// certificate store is never consulted.
namespace CVInstallHelper {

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

// Lets a later check of the file that digest names take the digest for its
// content instead of reading the file again, as long as the file is still
// exactly as the digest found it. The signature and the chain of its signer
// are checked all the same; any doubt and the file is read. Kept for the
// life of the process, for the last few files.
void RememberSignedContent(const SignedContentDigest& digest);

} // namespace CVInstallHelper
