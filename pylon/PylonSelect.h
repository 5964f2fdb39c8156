#pragma once

#include "documents/PylonManifest/PylonManifest.h"

#include <cstdint>
#include <string>
#include <string_view>

// Choosing from a manifest: dotted versions, the one package to download,
// and whether a definitions set is too old for incremental packages.
namespace pylon {

// Compares dotted versions token by token as signed numbers, the shorter
// padded with zeros ("6.0" equals "6.0.0.0", "6.10" is above "6.9", "" is 0).
// Negative, 0 or positive.
int CompareVersions(std::string_view a, std::string_view b);

// The applicability conditions of a package type ("minOS=6.1;minID=100").
struct PackageTypeData {
    std::string minOS;
    std::string minID;
    std::string maxID;
};
PackageTypeData ParsePackageTypeData(std::string_view data);

// The package to download for a requester, or null: an incremental package
// that fits its version if there is one, else the newest fitting full one.
// The result points into manifest.
const KvXmlPylonManifest::CPylonPackage* GetNextPackage(const KvXmlPylonManifest::CPylon& manifest,
                                                        std::string_view requestorVersion,
                                                        std::string_view siteId);

// True when the incremental packages of the manifest cannot bring myVersion
// up to date and a full update is needed.
bool isOutOfDate(int32_t myVersion, const KvXmlPylonManifest::CPylon& manifest);

} // namespace pylon
