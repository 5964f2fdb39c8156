#pragma once

// Looks at the machine: conflicting security programs, installed products of
// our family and their properties, and the runtime prerequisite. Stateless
// free functions; those that read the machine take the settings store (and,
// where files are read, the folders) so that tests point them at a sandbox,
// and have a convenience overload that uses the environment's own.
//
// Nothing here throws or logs: this layer sits below the log writer, and the
// callers decide what a false result means.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {
class ISettingsStore;
class IFolders;
} // namespace platform

// What the installer records say about one installed product of our family.
class CVInstalledProgram {
public:
    virtual ~CVInstalledProgram() = default;

    int32_t m_nProductCode = 0;       // our numeric product code to look up (input)
    int32_t m_nVersionMajor = 0;      // "VersionMajor"
    int32_t m_nVersionMinor = 0;      // "VersionMinor"
    std::string m_strVersion;         // "VersionString"
    int32_t m_nLanguage = 0;          // "InstalledLanguage"
    std::string m_strProductName;     // "ProductName"
    std::string m_strPublisher;       // "Publisher"
    std::string m_strProductGuid;     // the installed package's product GUID
    int32_t m_nState = 0;             // "State"
    std::string m_strInstallLocation; // "InstallLocation"
};

namespace CVInstallHelper {

// Display name -> uninstall command (possibly empty).
using IncompatibleProgramMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Uninstall entries.
//
// Programs are found in two places, scanned in this order:
//
//  1. The machine hive, key "Software\Microsoft\Windows\CurrentVersion\Uninstall":
//     one sub-key per program (name at most 255 UTF-16 units) with the string
//     values "DisplayName" and "UninstallString". Only String and
//     ExpandString values count. A display name longer than 255 UTF-16 units,
//     or of another type, is taken as empty (and so never matches); an
//     uninstall command longer than 1023 units, missing or of another type is
//     taken as empty.
//  2. The distribution's package database, <system root>/var/lib/dpkg/status:
//     packages whose Status is "install ok installed". The display name is
//     the first line of the Description, the uninstall command is the
//     elevation command followed by "apt-get remove <package>", every word
//     quoted so that the command-line splitter gives it back.
//
// A program is keyed by its display name: one already in the map (from an
// earlier pass or an earlier call) is neither replaced nor counted as new.
// ---------------------------------------------------------------------------

inline constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kDisplayNameValue = "DisplayName";
inline constexpr const char* kUninstallStringValue = "UninstallString";
// The package database below the system root.
inline constexpr const char* kDpkgStatusFile = "var/lib/dpkg/status";
// The program's own machine key, which may name another elevation command.
inline constexpr const char* kProgramKey = "SOFTWARE\\Ombra\\InstallOmbra";

// Adds every installed conflicting program that the map does not hold yet;
// true when at least one entry was added. The map is not cleared first.
bool FindIncompatiblePrograms(IncompatibleProgramMap& programs, platform::ISettingsStore& settings,
                              const platform::IFolders& folders);
bool FindIncompatiblePrograms(IncompatibleProgramMap& programs);

// Makes a package-database removal ("apt-get remove <package>", after any
// elevation words) run without a terminal: nobody is there to answer
// apt-get's question, so it is told to assume yes. Other commands stay as
// they are. True when the command is such a removal.
bool AssumeYesForRemoval(std::vector<std::string>& words);

// True when the display name contains one of the conflicting-product name
// fragments (ASCII letters compared without regard to case) and does not
// contain our own product's name.
bool IsConflictingProductName(const std::string& displayName);

// ---------------------------------------------------------------------------
// Installer records: what our product installer writes into the machine hive
// when it installs a package, and removes again when it uninstalls it.
//
//   SOFTWARE\Ombra\Installer\UpgradeCodes\{UPGRADE-GUID}
//       one DWORD value per installed related product: the value name is the
//       product GUID ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38
//       characters), the data its enumeration position. Products are
//       enumerated by ascending position, equal positions in the store's
//       value order (names without regard to case). A registration takes the
//       next position after the highest one present, so the product
//       registered most recently is enumerated last. Values whose name is not
//       a braced GUID or whose type is not DWORD are not products.
//
//   SOFTWARE\Ombra\Installer\Products\{PRODUCT-GUID}
//       the product's properties, each a String value: ProductName,
//       Publisher, VersionString, State, VersionMajor, VersionMinor,
//       InstalledLanguage, InstallLocation. State, the versions and the
//       language are decimal numbers.
//
// A property is read into a buffer of fixed size like the installer service
// hands it out: ProductName, Publisher and VersionString up to 999 UTF-16
// units, State 4, VersionMajor and VersionMinor 9, InstalledLanguage and
// InstallLocation 99. A longer, missing or non-string property is
// unreadable and gives an empty text (0 for the numbers).
// ---------------------------------------------------------------------------

inline constexpr const char* kInstallerUpgradeCodesKey = "SOFTWARE\\Ombra\\Installer\\UpgradeCodes";
inline constexpr const char* kInstallerProductsKey = "SOFTWARE\\Ombra\\Installer\\Products";

// The upgrade code of one of our numeric product codes; empty for a code
// that has none.
std::string UpgradeCodeOf(int32_t productCode);

// Writes the records of an installed product (the layout above), listing it
// under the upgrade code after any product already listed there; a product
// listed already keeps its position. Properties are name -> text. False when
// a GUID is not braced-GUID shaped or a write fails.
bool RegisterInstalledProduct(platform::ISettingsStore& settings, const std::string& upgradeCode,
                              const std::string& productGuid,
                              const std::map<std::string, std::string>& properties);
// Removes the product's properties and its listing under every upgrade code.
bool UnregisterInstalledProduct(platform::ISettingsStore& settings, const std::string& productGuid);

// Fills the record for its m_nProductCode from the last related product
// enumerated under the code's upgrade code. False when the code is outside
// 301..998, has no upgrade code, m_strProductGuid is not empty on entry, or
// no related product is installed.
bool GetInstalledProgramInfo(CVInstalledProgram& program, platform::ISettingsStore& settings);
bool GetInstalledProgramInfo(CVInstalledProgram& program);

// GetInstalledProgramInfo on a temporary record.
bool IsProductCodeInstalled(int32_t productCode, platform::ISettingsStore& settings);
bool IsProductCodeInstalled(int32_t productCode);

// ---------------------------------------------------------------------------
// Runtime prerequisite: the DWORD "Install" of the machine key
// "SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Client", or, only when that
// key does not exist, of "...\v4\Full". True when the value read is not 0.
// ---------------------------------------------------------------------------

inline constexpr const char* kDotNet4ClientKey =
    "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client";
inline constexpr const char* kDotNet4FullKey =
    "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
inline constexpr const char* kDotNet4InstallValue = "Install";

bool IsDotNet4Installed(platform::ISettingsStore& settings);
bool IsDotNet4Installed();

} // namespace CVInstallHelper
