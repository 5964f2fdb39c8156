#include "platform/InstallHelper.h"

#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/System.h"
#include "platform/Utf.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

using platform::Hive;
using platform::ISettingsStore;
using platform::SettingsValue;
using platform::ValueType;

namespace CVInstallHelper {

namespace {

// Upper case, fragments of the display names of security programs that
// cannot run next to ours.
constexpr std::array<const char*, 27> kConflictingFragments = {
    "AD-AWARE",
    "ANTIVIRUS",
    // "ANIT", not "ANTI": the list has always carried this spelling, and
    // the hyphenated "ANTI-VIRUS" is not one of its fragments.
    "ANIT-VIRUS",
    "ANTI-SPYWARE",
    "AVG",
    "AVIRA",
    "BITDEFENDER",
    "COMODO",
    "NOD32",
    "ESET SMART SECURITY",
    "INTERNET SECURITY",
    "IOLO TECHNOLOGIES' SYSTEM SHIELD",
    "MALWAREBYTES",
    "MALWARE FIGHTER",
    "MCAFEE SECURITYCENTER",
    "MCAFEE TOTAL PROTECTION",
    "MICROSOFT SECURITY ESSENTIALS",
    "NORMAN SECURITY SUITE",
    "NORTON 360",
    "NORTON CONFIDENTIAL",
    "PANDA",
    "SPY SWEEPER",
    "SPYBOT",
    "SPYWARE DOCTOR",
    "TREND MICRO TITANIUM",
    "WEBROOT",
    "ZONEALARM",
};

// Our own product's name: a display name holding it is never a conflict.
constexpr std::string_view kOwnName = "OMBRA";

// The sizes, in UTF-16 units with the terminating NUL, of the buffers the
// uninstall entries are read into.
constexpr std::size_t kKeyNameBuffer = 256;
constexpr std::size_t kDisplayNameBuffer = 256;
constexpr std::size_t kUninstallStringBuffer = 1024;

// More than any real package database holds; a larger file is read only
// this far.
constexpr std::size_t kMaxStatusBytes = 64u * 1024u * 1024u;

struct UpgradeCodeEntry {
    int32_t productCode;
    const char* upgradeCode;
};

constexpr std::array<UpgradeCodeEntry, 6> kUpgradeCodes = {{
    {401, "{1788A0C9-E403-45FB-BF2F-6D3EE32D891D}"},
    {402, "{1788A0C9-E403-45FB-BF2F-6D3EE32D891D}"},
    {405, "{2AA218C6-7766-49C7-8C8D-0263DFA72DD5}"},
    {410, "{A64F4E5C-8976-4D4A-856F-D89A78A7119F}"},
    {411, "{FA0F7527-B8F1-4541-A077-22F7B7829518}"},
    {495, "{B66B9D77-0AD2-4C7B-8536-EE1448EBEADF}"},
}};

// A product property and the size of the buffer it is read into (UTF-16
// units with the terminating NUL).
struct PropertyBuffer {
    const char* name;
    std::size_t size;
};
constexpr PropertyBuffer kProductName{"ProductName", 1000};
constexpr PropertyBuffer kPublisher{"Publisher", 1000};
constexpr PropertyBuffer kVersionString{"VersionString", 1000};
constexpr PropertyBuffer kState{"State", 5};
constexpr PropertyBuffer kVersionMajor{"VersionMajor", 10};
constexpr PropertyBuffer kVersionMinor{"VersionMinor", 10};
constexpr PropertyBuffer kInstalledLanguage{"InstalledLanguage", 100};
constexpr PropertyBuffer kInstallLocation{"InstallLocation", 100};

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// True when the text fits a buffer of that many UTF-16 units with its NUL.
bool FitsBuffer(const std::string& text, std::size_t buffer) {
    // A UTF-8 byte never stands for more than one UTF-16 unit, so short
    // texts need no conversion.
    if (text.size() < buffer) {
        return true;
    }
    return platform::Utf8ToUtf16(text).size() < buffer;
}

// A String or ExpandString value that fits the buffer; empty otherwise.
std::string ReadBoundedString(ISettingsStore& settings, const std::string& key,
                              const std::string& name, std::size_t buffer) {
    const auto text = settings.GetString(Hive::Machine, key, name);
    if (!text || !FitsBuffer(*text, buffer)) {
        return {};
    }
    // The value is a C string to its readers: anything after a NUL is lost.
    return text->substr(0, text->find('\0'));
}

// Pass 1: the uninstall entries of the machine hive. A missing key means
// that nothing registered itself there.
bool ScanUninstallKey(IncompatibleProgramMap& programs, ISettingsStore& settings) {
    bool added = false;
    for (const std::string& name : settings.EnumKeys(Hive::Machine, kUninstallKey)) {
        if (!FitsBuffer(name, kKeyNameBuffer)) {
            continue;
        }
        const std::string subkey = std::string(kUninstallKey) + "\\" + name;
        const std::string displayName =
            ReadBoundedString(settings, subkey, kDisplayNameValue, kDisplayNameBuffer);
        if (!IsConflictingProductName(displayName) || programs.count(displayName) != 0) {
            continue;
        }
        programs.emplace(displayName, ReadBoundedString(settings, subkey, kUninstallStringValue,
                                                        kUninstallStringBuffer));
        added = true;
    }
    return added;
}

// One package of the package database, with the fields we use.
struct DpkgPackage {
    std::string name;
    std::string status;
    std::string synopsis;
};

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool IsInstalledStatus(std::string_view status) {
    std::istringstream words{std::string(status)};
    std::string want, eflag, state, extra;
    words >> want >> eflag >> state;
    return want == "install" && eflag == "ok" && state == "installed" && !(words >> extra);
}

// The file's first kMaxStatusBytes; nullopt when it cannot be read. A file
// cut at the bound loses its last, possibly incomplete, package.
std::optional<std::string> ReadStatusFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 64 * 1024> chunk;
    while (text.size() <= kMaxStatusBytes) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (!in) {
            break;
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    if (text.size() > kMaxStatusBytes) {
        const auto lastBreak = text.rfind("\n\n", kMaxStatusBytes);
        text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
    }
    return text;
}

// Splits the deb822 text into packages: paragraphs separated by blank
// lines, "Field: value" lines, continuation lines starting with a blank.
std::vector<DpkgPackage> ParseDpkgStatus(std::string_view text) {
    std::vector<DpkgPackage> packages;
    DpkgPackage current;
    bool inParagraph = false;
    const auto finish = [&] {
        if (inParagraph) {
            packages.push_back(std::move(current));
        }
        current = DpkgPackage{};
        inParagraph = false;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (Trim(line).empty()) {
            finish();
            continue;
        }
        // Continuation lines carry the long description and multi-line
        // fields, none of which we read.
        if (line.front() == ' ' || line.front() == '\t' || line.front() == '#') {
            continue;
        }
        inParagraph = true;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string field = UpperAscii(std::string(Trim(line.substr(0, colon))));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (field == "PACKAGE") {
            current.name = value;
        } else if (field == "STATUS") {
            current.status = value;
        } else if (field == "DESCRIPTION") {
            current.synopsis = value;
        }
    }
    finish();
    return packages;
}

// Pass 2: the packages the distribution has installed.
bool ScanPackageDatabase(IncompatibleProgramMap& programs, ISettingsStore& settings,
                         const platform::IFolders& folders) {
    const auto text = ReadStatusFile(folders.SystemRoot() / kDpkgStatusFile);
    if (!text) {
        return false;
    }
    std::optional<std::string> elevation;
    bool added = false;
    for (const DpkgPackage& package : ParseDpkgStatus(*text)) {
        if (package.name.empty() || !IsInstalledStatus(package.status) ||
            !FitsBuffer(package.synopsis, kDisplayNameBuffer) ||
            !IsConflictingProductName(package.synopsis) || programs.count(package.synopsis) != 0) {
            continue;
        }
        if (!elevation) {
            elevation.emplace();
            for (const std::string& word : platform::ElevationCommand(settings, kProgramKey)) {
                *elevation += platform::QuoteArgument(word);
                *elevation += ' ';
            }
        }
        programs.emplace(package.synopsis,
                         *elevation + "apt-get remove " + platform::QuoteArgument(package.name));
        added = true;
    }
    return added;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
bool IsBracedGuid(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !IsHex(text[i])) {
            return false;
        }
    }
    return true;
}

std::string UpgradeCodeKey(const std::string& upgradeCode) {
    return std::string(kInstallerUpgradeCodesKey) + "\\" + upgradeCode;
}

std::string ProductKey(const std::string& productGuid) {
    return std::string(kInstallerProductsKey) + "\\" + productGuid;
}

// The products listed under the upgrade code, in enumeration order.
std::vector<std::string> RelatedProducts(ISettingsStore& settings, const std::string& upgradeCode) {
    const std::string key = UpgradeCodeKey(upgradeCode);
    std::vector<std::pair<uint32_t, std::string>> listed;
    for (const std::string& name : settings.EnumValues(Hive::Machine, key)) {
        if (!IsBracedGuid(name)) {
            continue;
        }
        if (const auto position = settings.GetDword(Hive::Machine, key, name)) {
            listed.emplace_back(*position, name);
        }
    }
    // Stable, so that equal positions keep the store's value order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> products;
    for (auto& entry : listed) {
        products.push_back(std::move(entry.second));
    }
    return products;
}

// A decimal conversion that, like the C runtime's, skips leading blanks,
// takes a sign and stops at the first other character; 0 when there is no
// number, the nearest limit when it does not fit.
int32_t DecimalToInt(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

std::string ReadProperty(ISettingsStore& settings, const std::string& productGuid,
                         const PropertyBuffer& property) {
    return ReadBoundedString(settings, ProductKey(productGuid), property.name, property.size);
}

std::optional<uint32_t> ReadDotNetInstall(ISettingsStore& settings) {
    for (const char* key : {kDotNet4ClientKey, kDotNet4FullKey}) {
        // Only a key that does not exist sends the look-up on to the next one.
        if (settings.KeyExists(Hive::Machine, key)) {
            return settings.GetDword(Hive::Machine, key, kDotNet4InstallValue);
        }
    }
    return std::nullopt;
}

} // namespace

bool AssumeYesForRemoval(std::vector<std::string>& words) {
    const auto apt = std::find_if(words.begin(), words.end(), [](const std::string& word) {
        return word == "apt-get" || word.ends_with("/apt-get");
    });
    if (apt == words.end() || apt + 1 == words.end() || *(apt + 1) != "remove") {
        return false;
    }
    if (std::find(apt + 2, words.end(), "-y") == words.end()) {
        words.insert(apt + 2, "-y");
    }
    return true;
}

bool IsConflictingProductName(const std::string& displayName) {
    const std::string upper = UpperAscii(displayName);
    if (upper.find(kOwnName) != std::string::npos) {
        return false;
    }
    return std::any_of(
        kConflictingFragments.begin(), kConflictingFragments.end(),
        [&](const char* fragment) { return upper.find(fragment) != std::string::npos; });
}

bool FindIncompatiblePrograms(IncompatibleProgramMap& programs, ISettingsStore& settings,
                              const platform::IFolders& folders) {
    try {
        const bool fromUninstallKey = ScanUninstallKey(programs, settings);
        const bool fromPackages = ScanPackageDatabase(programs, settings, folders);
        return fromUninstallKey || fromPackages;
    } catch (...) {
        return false;
    }
}

bool FindIncompatiblePrograms(IncompatibleProgramMap& programs) {
    platform::CSettingsStore settings;
    return FindIncompatiblePrograms(programs, settings, platform::DefaultFolders());
}

std::string UpgradeCodeOf(int32_t productCode) {
    for (const auto& entry : kUpgradeCodes) {
        if (entry.productCode == productCode) {
            return entry.upgradeCode;
        }
    }
    return {};
}

bool RegisterInstalledProduct(ISettingsStore& settings, const std::string& upgradeCode,
                              const std::string& productGuid,
                              const std::map<std::string, std::string>& properties) {
    try {
        if (!IsBracedGuid(upgradeCode) || !IsBracedGuid(productGuid)) {
            return false;
        }
        const std::string productKey = ProductKey(productGuid);
        if (!settings.CreateKey(Hive::Machine, productKey)) {
            return false;
        }
        for (const auto& [name, value] : properties) {
            if (!settings.SetString(Hive::Machine, productKey, name, value)) {
                return false;
            }
        }
        const std::string listKey = UpgradeCodeKey(upgradeCode);
        if (settings.GetDword(Hive::Machine, listKey, productGuid)) {
            return true;
        }
        uint32_t next = 0;
        for (const std::string& name : settings.EnumValues(Hive::Machine, listKey)) {
            if (const auto position = settings.GetDword(Hive::Machine, listKey, name)) {
                // The last position stays taken rather than wrapping to the front.
                next = std::max(next, *position == UINT32_MAX ? *position : *position + 1);
            }
        }
        return settings.SetDword(Hive::Machine, listKey, productGuid, next);
    } catch (...) {
        return false;
    }
}

bool UnregisterInstalledProduct(ISettingsStore& settings, const std::string& productGuid) {
    try {
        if (!IsBracedGuid(productGuid)) {
            return false;
        }
        bool found = settings.DeleteKey(Hive::Machine, ProductKey(productGuid));
        for (const std::string& code :
             settings.EnumKeys(Hive::Machine, kInstallerUpgradeCodesKey)) {
            const std::string listKey = UpgradeCodeKey(code);
            found |= settings.DeleteValue(Hive::Machine, listKey, productGuid);
            if (settings.EnumValues(Hive::Machine, listKey).empty()) {
                settings.DeleteKey(Hive::Machine, listKey);
            }
        }
        return found;
    } catch (...) {
        return false;
    }
}

bool GetInstalledProgramInfo(CVInstalledProgram& program, ISettingsStore& settings) {
    try {
        // Codes outside this range, and a record that already names a
        // product, are mistakes of the caller.
        if (program.m_nProductCode <= 300 || program.m_nProductCode >= 999 ||
            !program.m_strProductGuid.empty()) {
            return false;
        }
        const std::string upgradeCode = UpgradeCodeOf(program.m_nProductCode);
        if (upgradeCode.empty()) {
            return false;
        }
        const auto related = RelatedProducts(settings, upgradeCode);
        if (related.empty()) {
            return false;
        }
        // The last product enumerated is the one described.
        program.m_strProductGuid = related.back();
        const std::string& guid = program.m_strProductGuid;
        program.m_strProductName = ReadProperty(settings, guid, kProductName);
        program.m_strPublisher = ReadProperty(settings, guid, kPublisher);
        program.m_strVersion = ReadProperty(settings, guid, kVersionString);
        program.m_nState = DecimalToInt(ReadProperty(settings, guid, kState));
        program.m_nVersionMajor = DecimalToInt(ReadProperty(settings, guid, kVersionMajor));
        program.m_nVersionMinor = DecimalToInt(ReadProperty(settings, guid, kVersionMinor));
        program.m_nLanguage = DecimalToInt(ReadProperty(settings, guid, kInstalledLanguage));
        program.m_strInstallLocation = ReadProperty(settings, guid, kInstallLocation);
        return true;
    } catch (...) {
        return false;
    }
}

bool GetInstalledProgramInfo(CVInstalledProgram& program) {
    platform::CSettingsStore settings;
    return GetInstalledProgramInfo(program, settings);
}

bool IsProductCodeInstalled(int32_t productCode, ISettingsStore& settings) {
    CVInstalledProgram program;
    program.m_nProductCode = productCode;
    return GetInstalledProgramInfo(program, settings);
}

bool IsProductCodeInstalled(int32_t productCode) {
    platform::CSettingsStore settings;
    return IsProductCodeInstalled(productCode, settings);
}

bool IsDotNet4Installed(ISettingsStore& settings) {
    try {
        const auto install = ReadDotNetInstall(settings);
        return install && *install != 0;
    } catch (...) {
        return false;
    }
}

bool IsDotNet4Installed() {
    platform::CSettingsStore settings;
    return IsDotNet4Installed(settings);
}

} // namespace CVInstallHelper
