#pragma once

// The conflicting-application removal SDK as the worker drives it: its files
// below the setup folder, unpacking its two packages, and loading the
// library with its six exports (worker/include/winnow_sdk.h).

#include "worker/include/winnow_sdk.h"

#include <filesystem>
#include <string>

class CInstallSteps;

namespace WinnowSdk {

// The SDK's six exports in a loaded library.
struct CExports {
    WINNOW_SetLogCallbackFn setLogCallback = nullptr;
    WINNOW_InstallFn install = nullptr;
    WINNOW_ScanProductsFn scanProducts = nullptr;
    WINNOW_RegisterBootActionsFn registerBootActions = nullptr;
    WINNOW_PerformPostBootActionsFn performPostBootActions = nullptr;
    WINNOW_UninstallFn uninstall = nullptr;
};

// Finds the six exports in a loaded library; false when one is missing.
bool ResolveExports(void* module, CExports& exports);

inline constexpr const char* kFolderName = "WinnowSdk";
inline constexpr const char* kLibraryName = "WinnowSdk.so";
inline constexpr const char* kResultsName = "WinnowResults.xml";

// The SDK's folder, library and results document below a setup folder.
std::filesystem::path SdkFolder(const std::filesystem::path& setupFolder);
std::filesystem::path LibraryPath(const std::filesystem::path& setupFolder);
std::filesystem::path ResultsPath(const std::filesystem::path& setupFolder);

// Unzips a package into the folder with the zip interface and its refusals
// (nothing is written outside the folder); logs what it did. True when every
// entry was extracted.
bool ExtractZipFile(const std::string& zip, const std::string& folder);

// Fills the worker's SDK paths and loads the library by its full path, with
// all six exports; true when the library is loaded (also when it already
// was). A library that lacks an export is unloaded again at once.
bool LoadWinnowSdk(CInstallSteps& worker);
// Frees the library; false when none was loaded.
bool UnloadWinnowSdk();
// Whether the process holds the library now.
bool IsWinnowSdkLoaded();

// Hands the SDK's log lines to the program's log.
extern "C" void WinnowLogAdapter(int level, const char* system, const char* context,
                                 const char* message);

} // namespace WinnowSdk
