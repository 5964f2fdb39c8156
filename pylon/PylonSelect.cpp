/*
 * Chooses the manifest package a requester should download and decides whether a definitions
 * version is too old for incremental packages alone. GetNextPackage runs Search twice, over
 * incremental packages first and full ones second. Search keeps the newest package whose version
 * range covers the requester and whose optional OS and site-ID conditions, read by
 * ParsePackageTypeData, hold. Dotted versions are ordered by CompareVersions through VersionTokens
 * and ReadInt, while isOutOfDate compares whole numbers only.
 */
#include "pylon/PylonSelect.h"

#include "pylon/PylonLog.h"
#include "pylon/PylonRequest.h"
#include "pylon/PylonText.h"

#include "log/Log.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace pylon {

using KvXmlPylonManifest::CPylon;
using KvXmlPylonManifest::CPylonPackage;

namespace {

// Empty pieces between dots are dropped rather than read as 0, so "6..1" gives {6, 1} and "" gives
// no tokens. The loop runs while start <= size so the piece after the last dot is read; for "6." a
// final pass sees an empty piece and sets start to 3, ending the loop.
std::vector<int32_t> VersionTokens(std::string_view text) {
    std::vector<int32_t> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            dot = text.size();
        }
        if (dot > start) {
            tokens.push_back(ReadInt(text.substr(start, dot - start)));
        }
        start = dot + 1;
    }
    return tokens;
}

// Compares the beginning of text with bound over the bound's length, without
// regard to case, as wcsnicmp does (a shorter text ends first and is less).
int CompareBounded(std::string_view text, std::string_view bound) {
    for (std::size_t i = 0; i < bound.size(); ++i) {
        // Only the bound's length is compared, so extra characters of text are ignored: "1005"
        // against bound "100" gives 0, while "10" ends first and gives -1.
        if (i >= text.size()) {
            return -1;
        }
        const int a = std::tolower(static_cast<unsigned char>(text[i]));
        const int b = std::tolower(static_cast<unsigned char>(bound[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return 0;
}

const char* Kind(bool incremental) {
    return incremental ? "incremental" : "full";
}

// Packages are visited in manifest order, and best is replaced only by a later fitting package
// with a strictly higher version. The result is therefore the highest fitting version and, among
// equal versions, the first one listed; null when nothing fits.
const CPylonPackage* Search(const CPylon& manifest, std::string_view requestorVersion,
                            std::string_view siteId, bool wantIncremental) {
    static constexpr char kContext[] = "GetNextPackage";
    const std::string requestor(requestorVersion);
    const CPylonPackage* best = nullptr;
    for (const CPylonPackage& package : manifest.m_PylonPackage) {
        const std::string currentMax = best != nullptr ? best->m_strPackageVersion.Get() : "0";
        const bool incremental = package.m_nIsIncrementalPackage != 0;
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
            "CurrentMaxVersion=<%s>, RequestorVersion=<%s>, MinVersion=<%s>, "
            "PackageVersion=<%s>, IsIncremental=<%d>",
            currentMax.c_str(), requestor.c_str(), package.m_strMinVersion->c_str(),
            package.m_strPackageVersion->c_str(), package.m_nIsIncrementalPackage.Get());
        if (incremental != wantIncremental) {
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                "This package is %s but we are looking for %s; skip it", Kind(incremental),
                Kind(wantIncremental));
            continue;
        }
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
            "This package is %s and we are looking for %s; examine it", Kind(incremental),
            Kind(wantIncremental));
        // While best is null this check is skipped, so the first fitting package is taken whatever
        // its version, even one not above the logged "0".
        if (best != nullptr &&
            CompareVersions(currentMax, package.m_strPackageVersion.Get()) >= 0) {
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                "CurrentMaxVersion is greater than PackageVersion; this package is old");
            continue;
        }
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
            "PackageVersion is greater than CurrentMaxVersion; this package is new");
        // The requester must satisfy MinVersion <= requestor < PackageVersion: with MinVersion 6.1
        // and PackageVersion 6.3, requestor 6.2 fits, 6.3 already has it and 6.0 is too old.
        if (CompareVersions(package.m_strMinVersion.Get(), requestorVersion) > 0 ||
            CompareVersions(requestorVersion, package.m_strPackageVersion.Get()) >= 0) {
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                "PackageVersion is out of range; this package is not applicable for the "
                "RequestorVersion");
            continue;
        }
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
            "PackageVersion is in range; this package is applicable for the RequestorVersion");

        const PackageTypeData conditions =
            ParsePackageTypeData(package.m_PylonPackageType.m_strPackageTypeData.Get());
        // Each condition missing from the type data stays empty and is not checked; the kernel
        // version is read only for packages that name a minOS.
        if (!conditions.minOS.empty()) {
            const std::string osVersion = SystemInfo().KernelVersion();
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext, "OSVersion=<%s>, MinOS=<%s>",
                osVersion.c_str(), conditions.minOS.c_str());
            if (CompareVersions(osVersion, conditions.minOS) >= 0) {
                Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                    "OSVersion is greater than or equal to MinOS; this package is applicable "
                    "for the OS");
            } else {
                Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                    "OSVersion is less than MinOS; this package is not applicable for the OS");
                continue;
            }
        }
        // A site-ID range is applied only when both ends are given; one end alone is ignored.
        if (!conditions.minID.empty() && !conditions.maxID.empty()) {
            const std::string site(siteId);
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext, "SiteID=<%s>, MinID=<%s>, MaxID=<%s>",
                site.c_str(), conditions.minID.c_str(), conditions.maxID.c_str());
            // Site IDs compare character by character, not as numbers: "9" is above minID "100"
            // because '9' > '1'.
            if (CompareBounded(siteId, conditions.minID) < 0 ||
                CompareBounded(siteId, conditions.maxID) > 0) {
                Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                    "SiteID is out of range; this package is not applicable for the SiteID");
                continue;
            }
            Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
                "SiteID is in range; this package is applicable for the SiteID");
        }
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kContext,
            "CurrentMaxVersion=<%s> is the latest package version available",
            package.m_strPackageVersion->c_str());
        best = &package;
    }
    return best;
}

} // namespace

// Tokens are compared as numbers after zero padding: "6.2.1" against "6.10" compares {6, 2, 1}
// with {6, 10, 0}, and 2 < 10 gives -1.
int CompareVersions(std::string_view a, std::string_view b) {
    std::vector<int32_t> left = VersionTokens(a);
    std::vector<int32_t> right = VersionTokens(b);
    const std::size_t count = std::max(left.size(), right.size());
    left.resize(count, 0);
    right.resize(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    return 0;
}

// Each ';'-separated piece is split at its first '=', so "minID=a=b" gives minID "a=b". Keys match
// without case, pieces without '=' and unknown keys are ignored, and a repeated key keeps its last
// value. Spaces are kept, so "minOS = 6.1" has key "minOS " and sets nothing.
PackageTypeData ParsePackageTypeData(std::string_view data) {
    PackageTypeData result;
    std::size_t start = 0;
    while (start <= data.size()) {
        std::size_t end = data.find(';', start);
        if (end == std::string_view::npos) {
            end = data.size();
        }
        const std::string_view pair = data.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view key = pair.substr(0, equals);
            const std::string value(pair.substr(equals + 1));
            if (EqualsNoCase(key, "minOS")) {
                result.minOS = value;
            } else if (EqualsNoCase(key, "minID")) {
                result.minID = value;
            } else if (EqualsNoCase(key, "maxID")) {
                result.maxID = value;
            }
        }
        start = end + 1;
    }
    return result;
}

// A fitting incremental package wins even over a full package with a higher version; the full
// search runs only when the incremental one finds nothing.
const CPylonPackage* GetNextPackage(const CPylon& manifest, std::string_view requestorVersion,
                                    std::string_view siteId) {
    static constexpr char kContext[] = "GetNextPackage";
    Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
        "There are %d packages in this manifest; find the next available incremental package",
        static_cast<int>(manifest.m_PylonPackage.size()));
    if (const CPylonPackage* incremental = Search(manifest, requestorVersion, siteId, true)) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kContext, "Found incremental package version=<%s>",
            incremental->m_strPackageVersion->c_str());
        return incremental;
    }
    Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
        "No incremental packages found; find the next available full package");
    const CPylonPackage* full = Search(manifest, requestorVersion, siteId, false);
    if (full != nullptr) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kContext, "Found full package version=<%s>",
            full->m_strPackageVersion->c_str());
    } else {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kContext, "No full packages found");
    }
    return full;
}

// Versions here are whole numbers read by ReadInt, so "6.1" counts as 6, and full packages are
// ignored. A myVersion outside the range from the lowest MinVersion to the highest PackageVersion
// of the incremental packages needs a full update. Inside it, the answer is false only if a
// MinVersion equals myVersion or myVersion is the highest.
bool isOutOfDate(int32_t myVersion, const CPylon& manifest) {
    static constexpr char kContext[] = "isOutOfDate";
    // With no incremental packages, lowest stays -1 and highest 0: myVersion 0 returns false, -1
    // reaches the final true, and any other value is outside and returns true.
    int32_t lowest = -1;
    int32_t highest = 0;
    bool seen = false;
    bool match = false;
    for (const CPylonPackage& package : manifest.m_PylonPackage) {
        if (package.m_nIsIncrementalPackage == 0) {
            continue;
        }
        const int32_t minVersion = ReadInt(package.m_strMinVersion.Get());
        const int32_t packageVersion = ReadInt(package.m_strPackageVersion.Get());
        // seen lets the first incremental package set lowest whatever its value, since the -1
        // start would otherwise stay below every MinVersion of 0 or more.
        if (!seen || minVersion < lowest) {
            lowest = minVersion;
        }
        seen = true;
        highest = std::max(highest, packageVersion);
        if (minVersion == myVersion) {
            Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
                "MinVersion matches the version I have.");
            match = true;
        }
    }
    const bool outside = myVersion < lowest || myVersion > highest;
    Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
        "Checking the manifest min [%d] and max [%d] versions to see if there is an incremental "
        "update for my version [%d] of defs. It appears that I %s too far out of date to use "
        "only incrementals.",
        lowest, highest, myVersion, outside ? "am" : "am not");
    if (outside) {
        return true;
    }
    // Incrementals from 100 to 101 and from 101 to 102 give lowest 100 and highest 102. myVersion
    // 101 matches a MinVersion and 102 is the highest, so both give false; 103 is outside and
    // gives true.
    if (match || myVersion == highest) {
        return false;
    }
    Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
        "It doesn't look like we are so far out of date that we need a full, but, there weren't "
        "any packages with a MinVersion that matches the version I have.");
    Log(LOG_LEVEL_TRACE, kSystemDownload, kContext,
        "That sounds like a problem with this manifest. We will return OutOfDate to force a Full "
        "update to occur.");
    // Reached when myVersion is in range but no incremental package starts from it, e.g. 100 with
    // packages starting at 99 and 101.
    return true;
}

} // namespace pylon
