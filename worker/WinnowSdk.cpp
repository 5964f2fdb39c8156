// The removal SDK driver: unpacking the SDK and its definitions (step 2),
// loading the library, and the scan, boot-action and post-boot-action steps
// (3, 4 and 5) of the worker.
#include "worker/WinnowSdk.h"

#include "app/InstallOmbraApp.h"
#include "app/Zip.h"
#include "helper/HelperClient.h"
#include "log/Log.h"
#include "platform/StartingUser.h"
#include "trust/EmbeddedSignature.h"
#include "worker/InstallSteps.h"
#include "worker/include/winnow_sdk.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystem = "KVMetric";
constexpr const char* kCtxExtract = "CInstallSteps::ExtractZipFile";
constexpr const char* kCtxRun = "CInstallSteps::Run";

// The SDK table: one per process, filled while the library is loaded. Only
// one worker runs at a time; the lock keeps a load and an unload from
// overlapping should that ever change.
struct SdkTable : WinnowSdk::CExports {
    void* module = nullptr;
};

SdkTable g_sdk;
std::mutex g_sdkMutex;

// The export's address as the function type it has.
template <class Fn>
bool Resolve(void* module, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(::dlsym(module, name));
    return target != nullptr;
}

bool UnloadLocked() {
    if (g_sdk.module == nullptr) {
        return false;
    }
    const bool freed = ::dlclose(g_sdk.module) == 0;
    g_sdk = SdkTable();
    return freed;
}

// The table as it stands after a load: the steps call through a copy, so a
// concurrent unload could never leave them with half a table.
SdkTable LoadedTable() {
    std::lock_guard lock(g_sdkMutex);
    return g_sdk;
}

} // namespace

namespace WinnowSdk {

bool ResolveExports(void* module, CExports& exports) {
    return Resolve(module, "WINNOW_SetLogCallback", exports.setLogCallback) &&
           Resolve(module, "WINNOW_Install", exports.install) &&
           Resolve(module, "WINNOW_ScanProducts", exports.scanProducts) &&
           Resolve(module, "WINNOW_RegisterBootActions", exports.registerBootActions) &&
           Resolve(module, "WINNOW_PerformPostBootActions", exports.performPostBootActions) &&
           Resolve(module, "WINNOW_Uninstall", exports.uninstall);
}

fs::path SdkFolder(const fs::path& setupFolder) {
    return setupFolder / kFolderName;
}

fs::path LibraryPath(const fs::path& setupFolder) {
    return SdkFolder(setupFolder) / kLibraryName;
}

fs::path ResultsPath(const fs::path& setupFolder) {
    return SdkFolder(setupFolder) / kResultsName;
}

bool ExtractZipFile(const std::string& zip, const std::string& folder) {
    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxExtract, "Extracting zip file=<%s> to folder=<%s>.",
               zip.c_str(), folder.c_str());
    // The folder and what lands in it belong to the user this run acts for.
    platform::CUserFileAccess access;
    std::string detail;
    const int code = UnzipToFolder(zip, folder, &detail);
    if (code != UNZIP_OK) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxExtract,
                   "Failed to extract zip file.  Can not extract zip file=<%s> to folder=<%s>.  "
                   "Error=<%u>.",
                   zip.c_str(), folder.c_str(), static_cast<unsigned>(code));
        if (!detail.empty()) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxExtract, "%s", detail.c_str());
        }
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxExtract,
               "Successfully extracted zip file=<%s> to folder=<%s>.", zip.c_str(), folder.c_str());
    return true;
}

bool LoadWinnowSdk(CInstallSteps& worker) {
    fs::path setupFolder;
    if (!worker.App().GetSetupFolder(setupFolder)) {
        errno = ENOENT;
        return false;
    }
    worker.m_strWinnowSdkFolder = SdkFolder(setupFolder).string();
    worker.m_strWinnowSdkDll = LibraryPath(setupFolder).string();
    worker.m_strWinnowResults = ResultsPath(setupFolder).string();

    std::lock_guard lock(g_sdkMutex);
    if (g_sdk.module != nullptr) {
        return true;
    }
    // Only ever the library in the SDK folder: a relative name would let the
    // loader search its paths or the current directory.
    if (!fs::path(worker.m_strWinnowSdkDll).is_absolute()) {
        errno = EINVAL;
        return false;
    }
    // Downloaded code is loaded only when it carries the publisher's
    // signature, as every package this program runs does.
    const auto& settings = worker.App().Services().settings;
    const bool verified =
        settings ? CVInstallHelper::VerifyEmbeddedSignature(worker.m_strWinnowSdkDll, *settings)
                 : CVInstallHelper::VerifyEmbeddedSignature(worker.m_strWinnowSdkDll);
    if (!verified) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "<%s> is not signed by the publisher; it is not loaded.",
                   worker.m_strWinnowSdkDll.c_str());
        errno = EPERM;
        return false;
    }
    void* module = ::dlopen(worker.m_strWinnowSdkDll.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const int error = errno != 0 ? errno : ENOENT;
        const char* why = ::dlerror();
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun, "Could not load <%s>: %s",
                   worker.m_strWinnowSdkDll.c_str(), why != nullptr ? why : "unknown reason");
        errno = error;
        return false;
    }
    g_sdk.module = module;
    if (!ResolveExports(module, g_sdk)) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun, "<%s> lacks one of the SDK's functions.",
                   worker.m_strWinnowSdkDll.c_str());
        UnloadLocked();
        errno = ENOSYS;
        return false;
    }
    return true;
}

bool UnloadWinnowSdk() {
    std::lock_guard lock(g_sdkMutex);
    return UnloadLocked();
}

bool IsWinnowSdkLoaded() {
    std::lock_guard lock(g_sdkMutex);
    return g_sdk.module != nullptr;
}

extern "C" void WinnowLogAdapter(int level, const char* system, const char* context,
                                 const char* message) {
    LogLine(level, system != nullptr ? system : "", context != nullptr ? context : "",
            message != nullptr ? message : "");
}

} // namespace WinnowSdk

bool CInstallSteps::ExtractWinnowPackages() {
    fs::path setupFolder;
    if (!m_app.GetSetupFolder(setupFolder)) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxExtract,
                            "Unable to get the setup folder.");
        return false;
    }
    m_strWinnowExtractFolder = WinnowSdk::SdkFolder(setupFolder).string();
    // The definitions go into the same folder as the library.
    const bool extracted =
        WinnowSdk::ExtractZipFile(m_strWinnowSdkPackage, m_strWinnowExtractFolder) &&
        WinnowSdk::ExtractZipFile(m_strWinnowDefsPackage, m_strWinnowExtractFolder);
    if (!extracted) {
        return false;
    }
    if (auto fields = m_pOwner ? m_pOwner->RemovalFields() : nullptr) {
        fields->m_strWinnowExtractFolder = m_strWinnowExtractFolder;
    }
    return true;
}

void CInstallSteps::RunWinnowStepThroughHelper() {
    // Root loads the SDK only from its own folder, once it verifies there;
    // the packages go to the helper as open files. The results document
    // comes back for the page to show.
    fs::path setupFolder;
    m_app.GetSetupFolder(setupFolder);
    m_strWinnowResults = WinnowSdk::ResultsPath(setupFolder).string();
    std::string why;
    const auto channel = helper::Acquire(&why);
    if (!channel) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRun,
                   "The removal SDK needs administrator rights: %s", why.c_str());
    }
    helper::CHelperClient::CRemovalResult result;
    if (m_nStep == 3) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun, "Starting WINNOW scan");
        const auto fields = m_pOwner ? m_pOwner->RemovalFields() : nullptr;
        platform::CUserFileAccess access;
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        const int sdk = fields ? ::open(fields->m_strWinnowSdkPackage.c_str(), flags) : -1;
        const int defs = fields ? ::open(fields->m_strWinnowDefsPackage.c_str(), flags) : -1;
        if (channel && sdk >= 0 && defs >= 0) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                       "Starting WINNOW scan.  Defs=<%s>, Results=<%s>.",
                       WinnowSdk::SdkFolder(setupFolder).c_str(), m_strWinnowResults.c_str());
            result = channel->Removal(3, sdk, defs);
        } else if (channel) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                "Failed to load WINNOW DLL.  Cannot scan.");
        }
        for (int fd : {sdk, defs}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (result.success) {
            // The page reads what was found from the user's setup folder.
            const int out = ::open(m_strWinnowResults.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            const bool written =
                out >= 0 && ::write(out, result.results.data(), result.results.size()) ==
                                static_cast<ssize_t>(result.results.size());
            if (out >= 0) {
                ::close(out);
            }
            if (!written) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRun, "Could not write <%s>.",
                           m_strWinnowResults.c_str());
            }
        }
        if (result.success && result.count > 0) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                       "WINNOW scan succeeded and products were found.");
        } else if (result.success) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                       "WINNOW scan succeeded but no products were found.  Uninstalling WINNOW "
                       "DLL.");
        } else if (result.answered) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRun,
                       "WINNOW scan failed.  Uninstalling WINNOW DLL.");
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "WINNOW scan complete.  Success=<%u>, ProductsFound=<%u>.",
                   result.success ? 1u : 0u, result.count);
        Post(WM_STEP_PROGRESSED, result.success ? 1 : 0, static_cast<intptr_t>(result.count));
        return;
    }
    if (channel) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   m_nStep == 4 ? "Starting WINNOW boot actions.  Results=<%s>."
                                : "Starting WINNOW post boot actions.  Results=<%s>.",
                   m_strWinnowResults.c_str());
        result = channel->Removal(m_nStep);
    }
    if (m_nStep == 4) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "WINNOW boot actions complete.  Success=<%u>, ActionsTaken=<%u>.",
                   result.success ? 1u : 0u, result.count);
        Post(WM_STEP_ACTIONS, result.success ? 1 : 0, static_cast<intptr_t>(result.count));
        return;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
               "WINNOW post boot actions complete.  Success=<%u>, ActionsTaken=<%u>.",
               result.success ? 1u : 0u, result.count);
    Post(WM_STEP_POST_BOOT, result.success ? 1 : 0, static_cast<intptr_t>(result.count));
}

void CInstallSteps::RunWinnowStep() {
    if (helper::Required()) {
        RunWinnowStepThroughHelper();
        return;
    }
    uint32_t count = 0;
    bool success = false;

    if (m_nStep == 3) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun, "Starting WINNOW scan");
        // The scan writes the results document into the setup folder, which
        // belongs to the user this run acts for.
        platform::CUserFileAccess access;
        if (!WinnowSdk::LoadWinnowSdk(*this)) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                "Failed to load WINNOW DLL.  Cannot scan.");
        } else {
            const SdkTable sdk = LoadedTable();
            sdk.setLogCallback(WinnowSdk::WinnowLogAdapter);
            if (sdk.install() == 0) {
                LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                    "Failed to install WINNOW DLL.  Cannot scan.");
            } else {
                LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                           "Starting WINNOW scan.  Defs=<%s>, Results=<%s>.",
                           m_strWinnowSdkFolder.c_str(), m_strWinnowResults.c_str());
                success = sdk.scanProducts(m_strWinnowSdkFolder.c_str(), m_strWinnowResults.c_str(),
                                           0, &count) != 0;
                if (success && count > 0) {
                    // The SDK stays installed for the boot actions.
                    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                               "WINNOW scan succeeded and products were found.");
                } else if (success) {
                    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                               "WINNOW scan succeeded but no products were found.  Uninstalling "
                               "WINNOW DLL.");
                    sdk.uninstall();
                } else {
                    LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem,
                                        kCtxRun, "WINNOW scan failed.  Uninstalling WINNOW DLL.");
                    sdk.uninstall();
                }
            }
            WinnowSdk::UnloadWinnowSdk();
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "WINNOW scan complete.  Success=<%u>, ProductsFound=<%u>.", success ? 1u : 0u,
                   count);
        Post(WM_STEP_PROGRESSED, success ? 1 : 0, static_cast<intptr_t>(count));
        return;
    }

    if (m_nStep == 4) {
        // Boot actions change the machine, so they run with the rights of
        // the process rather than the user's.
        if (!WinnowSdk::LoadWinnowSdk(*this)) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                "Failed to load WINNOW DLL.  Cannot register boot actions.");
        } else {
            const SdkTable sdk = LoadedTable();
            sdk.setLogCallback(WinnowSdk::WinnowLogAdapter);
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                       "Starting WINNOW boot actions.  Results=<%s>.", m_strWinnowResults.c_str());
            success = sdk.registerBootActions(m_strWinnowResults.c_str(), &count) != 0;
            if (success) {
                // The SDK stays installed for the post-boot actions.
                LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                           count > 0 ? "WINNOW boot actions succeeded and actions were taken."
                                     : "WINNOW boot actions succeeded and no actions were taken.");
            } else {
                LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                    "WINNOW boot actions failed.  Uninstalling WINNOW DLL.");
                sdk.uninstall();
            }
            WinnowSdk::UnloadWinnowSdk();
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "WINNOW boot actions complete.  Success=<%u>, ActionsTaken=<%u>.",
                   success ? 1u : 0u, count);
        Post(WM_STEP_ACTIONS, success ? 1 : 0, static_cast<intptr_t>(count));
        return;
    }

    // Step 5: the post-boot actions, after which the SDK is always removed.
    if (!WinnowSdk::LoadWinnowSdk(*this)) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                            "Failed to load WINNOW DLL.  Cannot perform post boot actions.");
    } else {
        const SdkTable sdk = LoadedTable();
        sdk.setLogCallback(WinnowSdk::WinnowLogAdapter);
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                   "Starting WINNOW post boot actions.  Results=<%s>.", m_strWinnowResults.c_str());
        success = sdk.performPostBootActions(m_strWinnowResults.c_str(), &count) != 0;
        if (success) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
                       count > 0 ? "WINNOW post boot actions succeeded and actions were taken.  "
                                   "Uninstalling WINNOW DLL."
                                 : "WINNOW post boot actions succeeded and no actions were taken.  "
                                   "Uninstalling WINNOW DLL.");
        } else {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxRun,
                                "WINNOW post boot actions failed.  Uninstalling WINNOW DLL.");
        }
        sdk.uninstall();
        WinnowSdk::UnloadWinnowSdk();
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxRun,
               "WINNOW post boot actions complete.  Success=<%u>, ActionsTaken=<%u>.",
               success ? 1u : 0u, count);
    Post(WM_STEP_POST_BOOT, success ? 1 : 0, static_cast<intptr_t>(count));
}
