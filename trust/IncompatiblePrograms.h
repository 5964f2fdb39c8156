#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class ISettingsStore;
}

namespace ClientUtils {

// The file name of the incompatible-programs library.
inline constexpr const char* kIncompatibleProgramsLibrary = "IncompatiblePrograms.so";

// Asks the incompatible-programs library whether programs that cannot run
// next to the product are installed, and appends their names to programs.
//
// The library is loaded from <installFolder>/Definitions, where updated
// definitions bring it, else by its bare name through the system's library
// search path; never from the current directory, so a relative or empty
// install folder skips the first place. The data file handed to it is
// <installFolder>/Definitions/incompats.dat for the first place and
// <installFolder>/incompats.dat for the second; without an absolute install
// folder it gets an empty path.
//
// True when the library reports incompatible programs. A library that cannot
// be loaded is logged and counts as reporting none.
bool CheckForIncompatibles(std::vector<std::string>& programs,
                           const std::filesystem::path& installFolder);

// As above, with the install folder of the installed product (edition 405,
// else 411) from the installer records.
bool CheckForIncompatibles(std::vector<std::string>& programs, platform::ISettingsStore& settings);
bool CheckForIncompatibles(std::vector<std::string>& programs);

// Splits the library's answer: fields between ';' (empty ones skipped),
// each trimmed of white space, up to the first field that is empty after
// trimming.
std::vector<std::string> SplitIncompatibleList(std::string_view text);

} // namespace ClientUtils
