/*
 * Loads the incompatible-programs shared library and asks its CheckForIncompatibles export for a
 * ';'-separated list written into a fixed 4096-byte buffer. The library is tried first in the
 * install folder's Definitions subfolder, then by bare name. SplitIncompatibleList turns the
 * answer into names that are appended to the caller's vector. The install folder comes from the
 * caller, or from the installer records through a settings store; the overload without arguments
 * makes its own CSettingsStore. The handle is closed by the unique_ptr when the try block ends,
 * after the names have been copied out, and any exception counts as false.
 */
#include "trust/IncompatiblePrograms.h"

#include "log/Log.h"
#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "trust/include/incompat.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <memory>

namespace fs = std::filesystem;

namespace ClientUtils {

namespace {

constexpr const char* kSystem = "InstallOmbra";
constexpr const char* kContext = "ClientUtils::CheckForIncompatibles";
constexpr const char* kDataFile = "incompats.dat";
constexpr int kListCapacity = 4096;

// Deleter of the Library handle, so each return path and exception closes the library; unique_ptr
// never calls it for a null handle.
struct LibraryClose {
    void operator()(void* library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, LibraryClose>;

// The error of a failed load. The loader keeps its reason in its own text
// and seldom leaves it in errno; a file that is not there is told apart
// from one that could not be loaded.
uint32_t LoadError(int savedErrno) {
    // A nonzero errno left by the failed dlopen is reported as it is.
    if (savedErrno != 0) {
        return static_cast<uint32_t>(savedErrno);
    }
    const char* reason = dlerror();
    // dlerror's text is searched for the ENOENT message, so a missing file is told apart; every
    // other loader failure becomes ELIBBAD.
    if (reason != nullptr && std::strstr(reason, std::strerror(ENOENT)) != nullptr) {
        return ENOENT;
    }
    return ELIBBAD;
}

Library Load(const std::string& path, uint32_t& error) {
    // Cleared first so a value left by an earlier call is not taken as this load's reason.
    errno = 0;
    // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here and
    // not at the call; RTLD_LOCAL keeps its symbols out of later loads.
    Library library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    error = library ? 0 : LoadError(errno);
    return library;
}

} // namespace

std::vector<std::string> SplitIncompatibleList(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view field = text.substr(start, end - start);
        // Moves past the ';', or past the end when none was left; a trailing ';' therefore adds no
        // field. Example: "a;;b; ;c" gives "a", skips "", keeps "b", stops at " " and drops "c".
        start = end + 1;
        if (field.empty()) {
            continue;
        }
        const auto first = field.find_first_not_of(kBlanks);
        if (first == std::string_view::npos) {
            break;
        }
        const auto last = field.find_last_not_of(kBlanks);
        names.emplace_back(field.substr(first, last - first + 1));
    }
    return names;
}

bool CheckForIncompatibles(std::vector<std::string>& programs, const fs::path& installFolder) {
    try {
        // Only an absolute folder is tried: a relative one would load
        // whatever the current directory holds.
        const bool haveFolder = installFolder.is_absolute();
        const fs::path definitions = installFolder / "Definitions";
        const std::string first = (definitions / kIncompatibleProgramsLibrary).string();
        uint32_t error = 0;
        Library library;
        if (haveFolder) {
            library = Load(first, error);
        } else {
            // EINVAL gives the first log line a reason when no absolute folder was available to
            // try.
            error = EINVAL;
        }
        // Records which place loaded, since that decides the data file's folder.
        const bool fromDefinitions = static_cast<bool>(library);
        if (!library) {
            LogMessageWithError(error, LOG_LEVEL_ERROR, kSystem, kContext,
                                "Load of dll [%s] failed. We will now check for the dll in the "
                                "install dir.",
                                first.c_str());
            // A bare name goes through the system's search path only.
            library = Load(kIncompatibleProgramsLibrary, error);
            if (!library) {
                LogMessageWithError(error, LOG_LEVEL_ERROR, kSystem, kContext,
                                    "Load of dll [%s] failed. Cannot check for incompatible "
                                    "programs.",
                                    kIncompatibleProgramsLibrary);
                return false;
            }
        }

        // The logging export is optional; a library without it is still asked.
        if (auto setCallback = reinterpret_cast<SetIncompatLoggingCallbackFn>(
                dlsym(library.get(), "SetIncompatLoggingCallback"))) {
            setCallback(&LogLine);
        }
        auto check = reinterpret_cast<CheckForIncompatiblesFn>(
            dlsym(library.get(), "CheckForIncompatibles"));
        // A library without the check export counts as reporting nothing, with no log line.
        if (check == nullptr) {
            return false;
        }
        std::string dataFile;
        if (haveFolder) {
            dataFile = ((fromDefinitions ? definitions : installFolder) / kDataFile).string();
        }
        std::array<char, kListCapacity> buffer{};
        // A zero return from the library counts as no incompatible programs.
        if (check(dataFile.c_str(), buffer.data(), kListCapacity) == 0) {
            return false;
        }
        // The library's promise to terminate the list is not relied upon.
        buffer.back() = '\0';
        // The string_view built from the buffer ends at its first NUL.
        for (auto& name : SplitIncompatibleList(buffer.data())) {
            programs.push_back(std::move(name));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool CheckForIncompatibles(std::vector<std::string>& programs, platform::ISettingsStore& settings) {
    fs::path installFolder;
    // Edition 405 is tried before 411, and the first one found wins; when neither is found the
    // path stays empty, so only the bare-name load is tried.
    for (const int32_t productCode : {405, 411}) {
        CVInstalledProgram product;
        product.m_nProductCode = productCode;
        if (CVInstallHelper::GetInstalledProgramInfo(product, settings)) {
            installFolder = product.m_strInstallLocation;
            break;
        }
    }
    return CheckForIncompatibles(programs, installFolder);
}

bool CheckForIncompatibles(std::vector<std::string>& programs) {
    platform::CSettingsStore settings;
    return CheckForIncompatibles(programs, settings);
}

} // namespace ClientUtils
