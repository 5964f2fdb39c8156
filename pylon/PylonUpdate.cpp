/*
 * Drives definition updates against the update service. HttpManifestDownload fetches and parses a
 * manifest, downloads the packages that chain from the requester's version into a download folder
 * and returns their paths joined by '|'. ThreatUpdate loads the engine library with dlopen and
 * repeats passes of reading the engine's version, downloading and applying until nothing more is
 * listed, a step fails or the caller cancels. WrapUpdateProgressCB bridges the engine's progress
 * calls to the caller's callback through a ThreatUpdateContext. FirewallUpdate downloads one
 * archive and unpacks it, and both updates end with one closing progress notification.
 */
#include "pylon/PylonUpdate.h"

#include "pylon/PylonArchive.h"
#include "pylon/PylonDownload.h"
#include "pylon/PylonLog.h"
#include "pylon/PylonSelect.h"
#include "pylon/PylonText.h"

#include "documents/PylonManifest/PylonManifest.h"
#include "log/Log.h"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include <dlfcn.h>

namespace pylon {

using KvXmlPylonManifest::CPylon;
using KvXmlPylonManifest::CPylonPackage;

namespace {

constexpr char kManifestContext[] = "HttpManifestDownload";
constexpr char kUpdateContext[] = "UpdateThreat";
constexpr char kWrapContext[] = "WrapUpdateProgressCB";
constexpr char kRemoveContext[] = "RemoveDownloadedUpdates";
constexpr char kFirewallContext[] = "FirewallUpdate";

constexpr std::size_t kFileNameLimit = 259;
// The firewall update downloads into a path buffer of this size.
constexpr std::size_t kFirewallPathSize = 260;
// The requestor version argument of the firewall update keeps this much.
constexpr std::size_t kFirewallVersionLimit = 255;
// The version the engine reports fits this buffer.
constexpr int kVersionBufferSize = 256;

// Guards g_engineLibrary so SetThreatEngineLibrary can change the name while an update reads it;
// EngineLibrary returns a copy taken under the lock.
std::mutex g_engineMutex;
std::string g_engineLibrary = "libkvte.so";

std::string EngineLibrary() {
    const std::lock_guard<std::mutex> lock(g_engineMutex);
    return g_engineLibrary;
}

// Errors are discarded: a file that is missing or cannot be removed is left as it is, with no log.
void DeleteFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The final state of a failed update, by the status of the last request.
int FailureState(uint32_t status) {
    // Only 200 and 503 have their own states (2 and 4); any other status, including the 0 set
    // after an apply or unpack failure, gives 7.
    if (status == 200) {
        return 2;
    }
    if (status == 503) {
        return 4;
    }
    return 7;
}

// Sends a bare state notification with an empty name and zero counts; the flag the callback may
// write through is a local and is discarded. Call sites that check the result treat 0 as a cancel.
int Notify(PylonProgressCallback callback, void* userData, int state) {
    int flag = 1;
    return callback(userData, "", state, 0, 0, &flag);
}

// Deleter for the dlopen handle, so the engine library is closed on every return path of
// ThreatUpdate.
struct LibraryClose {
    void operator()(void* handle) const { dlclose(handle); }
};

} // namespace

void SetThreatEngineLibrary(std::string name) {
    const std::lock_guard<std::mutex> lock(g_engineMutex);
    g_engineLibrary = std::move(name);
}

// list is the '|'-joined output of HttpManifestDownload; empty pieces, as in "a||b" or an empty
// list, are skipped, and each path is checked with IsInFolder before deletion.
void RemoveDownloadedUpdates(std::string_view list, std::string_view downloadFolder) {
    const std::string text(list);
    Log(LOG_LEVEL_VERBOSE, kSystemUpdate, kRemoveContext,
        "Attempting to delete downloaded file(s) from list = <%s>.", text.c_str());
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (end > start) {
            const std::string path(list.substr(start, end - start));
            // The list only ever names files of the download folder; anything
            // else in it is not ours to delete.
            if (IsInFolder(path, downloadFolder)) {
                Log(LOG_LEVEL_VERBOSE, kSystemUpdate, kRemoveContext,
                    "Deleting file <%s> from the download folder.", path.c_str());
                DeleteFile(path);
            } else {
                Log(LOG_LEVEL_ERROR, kSystemUpdate, kRemoveContext,
                    "File <%s> is not in the download folder <%s>; it is not deleted.",
                    path.c_str(), std::string(downloadFolder).c_str());
            }
        }
        start = end + 1;
    }
}

// Returns 0 for a bad folder, an unparsable manifest or a user cancel, and 1 otherwise, including
// when the manifest request, a package download or an MD5 check fails. In those cases list keeps
// the packages verified before the failure, so callers read an empty list as nothing to apply.
// status is set by the manifest request and then by each package download.
int HttpManifestDownload(const PylonRequest& request, std::string_view downloadFolder,
                         std::string& list, uint32_t& status, PylonProgressCallback callback,
                         void* userData, const InternetProxySettings* proxy) {
    list.clear();
    int result = 1;
    if (!CheckDownloadFolder(downloadFolder, kManifestContext)) {
        return 0;
    }
    // '|' separates the paths in list, so a folder holding one would make the joined paths
    // impossible to split again in RemoveDownloadedUpdates.
    if (downloadFolder.find('|') != std::string_view::npos) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kManifestContext,
            "Download folder <%s> holds a '|', which separates the downloaded files. Nothing "
            "will be downloaded.",
            std::string(downloadFolder).c_str());
        return 0;
    }
    const std::string requestUrl = ConstructWebRequest(request, true);
    const KVInternetSettings settings = InternetSettings();
    CHelperCB helper;
    std::string manifestBytes;
    const bool requested = KVAMInternetAccess::KVPostURLReadResult(requestUrl, proxy, &helper,
                                                                   manifestBytes, status, settings);
    // A failed or empty manifest request still returns 1 with an empty list, which ThreatUpdate
    // reads as already up to date.
    if (!requested || manifestBytes.empty()) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kManifestContext,
            "Error trying to download the Manifest from PYLON. Unable to process updates, no "
            "updates will be downloaded.");
        return result;
    }
    Log(LOG_LEVEL_VERBOSE, kSystemDownload, kManifestContext,
        "Successfully downloaded the Manifest from PYLON.");
    CPylon manifest;
    if (!KvXml::UnmarshalFromBytes(manifest, manifestBytes.data(), manifestBytes.size())) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kManifestContext,
            "We were unable to serialize the Manifest from PYLON.  We are unable to perform a "
            "definitions update.  We will try to update definitions on the next check.");
        return 0;
    }
    // requested32 is the integer ReadInt reads from the requester's version. When isOutOfDate says
    // incrementals cannot reach it, or the requester sent "-1" as ThreatUpdate does to force a
    // full update, version drops to 0 so a full package is selected first.
    const int32_t requested32 = ReadInt(request.requestorPackageVersion);
    int32_t version = requested32;
    if (isOutOfDate(requested32, manifest) || requested32 == -1) {
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kManifestContext,
            "My version of defs [%s] is too far out of date. Forcing a full update.",
            request.requestorPackageVersion.c_str());
        version = 0;
    }
    // Packages are taken in manifest order and version advances to each downloaded package, so a
    // full package from 0 to 100 followed by incrementals from 100 to 101 and from 101 to 102 is
    // collected in one pass only when listed in that order. Since the test is MinVersion <=
    // version, an incremental from 99 to 101 also applies at version 100. A full package needs
    // version <= 0, so at most the first package of a chain is full.
    for (const CPylonPackage& package : manifest.m_PylonPackage) {
        const int32_t minVersion = ReadInt(package.m_strMinVersion.Get());
        const int32_t packageVersion = ReadInt(package.m_strPackageVersion.Get());
        const bool incremental = package.m_nIsIncrementalPackage != 0;
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kManifestContext,
            "My version of defs [%d] PylonPackage %s MinVersion [%d] PackageVersion [%d].", version,
            incremental ? "Incremental" : "Full", minVersion, packageVersion);
        // A package must also be newer than what the requester really has:
        // a requester taken as 0 because it is out of date would otherwise
        // fetch the full package it already applied again in every pass.
        if (!(minVersion <= version && version < packageVersion && (incremental || version <= 0) &&
              packageVersion > requested32)) {
            continue;
        }
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kManifestContext,
            "My version of defs [%d] PylonPackage MinVersion [%d] PackageVersion [%d]. Looks like "
            "we need to download this update.",
            version, minVersion, packageVersion);
        const std::string url = package.m_strURL;
        // The name must stay inside the download folder and must not hold the
        // list's separator; a package whose URL gives no such name is treated
        // as a failed download.
        std::string fileName = FileNameFromUrl(url);
        if (fileName.find('|') != std::string::npos) {
            Log(LOG_LEVEL_ERROR, kSystemDownload, kManifestContext,
                "File name <%s> of the package holds a '|', which separates the downloaded "
                "files; the package is refused.",
                fileName.c_str());
            fileName.clear();
        }
        // An empty targetPath skips SavePackage, so downloaded stays false and the branches below
        // decide by the status left from the earlier request.
        const std::string targetPath =
            fileName.empty() ? std::string() : JoinFolder(downloadFolder, fileName);
        const std::string name = std::to_string(packageVersion);
        CPackageDownloadCB download(name, package.m_nFileSize, callback, userData);
        bool downloaded = false;
        if (!targetPath.empty() && IsValidURL(url)) {
            downloaded = SavePackage(url, proxy, targetPath, download, package.m_nFileSize, status,
                                     settings, kManifestContext);
        }
        // Failures with status below 10000 stop the loop with result still 1, keeping the packages
        // already listed; higher statuses take the cancel branch below, which subtracts 10000 from
        // status.
        if (!downloaded && status < 10000) {
            Log(LOG_LEVEL_ERROR, kSystemDownload, kManifestContext,
                "Error trying to download the package (%s) from PYLON using the request (%s).",
                targetPath.c_str(), url.c_str());
            if (!targetPath.empty()) {
                DeleteFile(targetPath);
            }
            break;
        }
        if (!downloaded) {
            Log(LOG_LEVEL_TRACE, kSystemDownload, kManifestContext,
                "User cancelled update during the download of package (%s) from PYLON using the "
                "request (%s).",
                targetPath.c_str(), url.c_str());
            // On cancel every file listed so far is deleted and list emptied, so the caller
            // applies nothing from this run.
            RemoveDownloadedUpdates(list, downloadFolder);
            list.clear();
            status -= 10000;
            result = 0;
            break;
        }
        // The MD5 text is cut to at most 511 bytes before validation. A mismatch deletes the file
        // and stops, but earlier packages stay in list, so the chain ends at the last verified
        // package.
        if (!ValidateMD5(targetPath, CutUtf8(package.m_strMD5.Get(), 511))) {
            Log(LOG_LEVEL_ERROR, kSystemDownload, kManifestContext,
                "Download of <%s> failed, MD5 didn't validate.", targetPath.c_str());
            DeleteFile(targetPath);
            break;
        }
        if (!list.empty()) {
            list += '|';
        }
        list += targetPath;
        version = packageVersion;
        Log(LOG_LEVEL_VERBOSE, kSystemDownload, kManifestContext,
            "Successfully downloaded the PYLON package (%s).", targetPath.c_str());
    }
    return result;
}

// The engine calls this during apply, with the ThreatUpdateContext that ThreatUpdate passed to
// apply as progress->context. An error report is stored in the context, for ThreatUpdate to read
// after apply returns, and answered with 1. Otherwise the caller's callback answers; a 0 is passed
// back to the engine and also sets stopRequested, which ends ThreatUpdate's loop after this pass.
// Any exception is answered with 1 instead of propagating into the engine's code.
extern "C" int WrapUpdateProgressCB(DefinitionUpdateProgress* progress) {
    try {
        if (progress == nullptr || progress->context == nullptr) {
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kWrapContext,
                "KVCSApplyDefinitionUpdate called back to see if we want to continue and there is "
                "no callback pointer to call, will continue with update process.");
            return 1;
        }
        auto* context = static_cast<ThreatUpdateContext*>(progress->context);
        if (progress->errorKind != 0) {
            context->errorKind = progress->errorKind;
            context->errorMessage = progress->errorMessage != nullptr ? progress->errorMessage : "";
            return 1;
        }
        if (context->callback == nullptr) {
            return 1;
        }
        // progress->reload is passed by address so the caller's callback can change it in the
        // engine's struct.
        const int answer =
            context->callback(context->userData, "", 1, progress->total,
                              static_cast<unsigned>(progress->completed), &progress->reload);
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kWrapContext,
            "KVCSApplyDefinitionUpdate called back to see if we want to continue and returned "
            "(%s). Completed updates applied %d, total updates to apply %d, reload is (%s).",
            answer != 0 ? "TRUE" : "FALSE", progress->completed, progress->total,
            progress->reload != 0 ? "TRUE" : "FALSE");
        if (answer == 0) {
            context->stopRequested = true;
            return 0;
        }
        return answer;
    } catch (...) {
        return 1;
    }
}

// Each pass reads the engine's definitions version, or sends "-1" when a full update is forced. It
// then downloads the applicable packages, asks the caller once, applies the list through the
// engine and deletes the files. The loop ends when a pass downloads nothing, on a failure or
// cancel, or when the caller stopped apply. A failed apply with errorKind 1 is retried once as a
// forced full update; a second failure ends the run.
int ThreatUpdate(const PylonRequest& request, const char* downloadFolder,
                 const char* threatDefsFolder, uint32_t& status, bool forceFull,
                 PylonProgressCallback callback, void* userData,
                 const InternetProxySettings* proxy) {
    int result = 1;
    int finalState = 7;
    int passes = 0;
    bool retryAllowed = true;
    bool force = forceFull;
    bool succeeded = false; // how the update ends: the final call differs
    status = 0;
    ThreatUpdateContext context;
    context.callback = callback;
    context.userData = userData;

    // The handle closes the library when this function returns, so getVersion and apply must not
    // be used after it.
    std::unique_ptr<void, LibraryClose> engine(
        dlopen(EngineLibrary().c_str(), RTLD_NOW | RTLD_LOCAL));
    KVCSGetDefVersionWFn getVersion = nullptr;
    KVCSApplyDefinitionUpdateWFn apply = nullptr;
    if (!engine) {
        Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
            "Unable to load the library kvte.dll. Updates will not be applied.");
        result = 0;
    } else if ((getVersion = reinterpret_cast<KVCSGetDefVersionWFn>(
                    dlsym(engine.get(), "KVCSGetDefVersionW"))) == nullptr) {
        Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
            "Unable to get the library address for KVCSGetDefVersionW. Updates will not be "
            "applied.");
        result = 0;
    } else if ((apply = reinterpret_cast<KVCSApplyDefinitionUpdateWFn>(
                    dlsym(engine.get(), "KVCSApplyDefinitionUpdateW"))) == nullptr) {
        Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
            "Unable to get the library address for KVCSApplyDefinitionUpdateW. Updates will not "
            "be applied.");
        result = 0;
    } else if (threatDefsFolder == nullptr || *threatDefsFolder == '\0') {
        Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
            "No Folder passed for Threat Definitions. Updates will not be applied.");
        result = 0;
    } else {
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext, "Folder for Threat Definitions (%s).",
            threatDefsFolder);
        const std::string folder(Arg(downloadFolder));
        for (;;) {
            std::string version;
            // force is cleared as soon as it is used, so only one pass sends "-1"; the pass after
            // it reads the version from the engine again.
            if (force) {
                version = "-1";
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Forcing full update so using version -1.");
                force = false;
            } else {
                std::array<char, kVersionBufferSize> buffer{};
                // The engine is told a size one smaller than the buffer and the last byte is
                // forced to NUL afterwards, so version ends inside the buffer even if the engine
                // writes no terminator.
                if (getVersion(buffer.data(), kVersionBufferSize - 1) == 0) {
                    Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
                        "Could not get the version of the current threat definitions. Updates "
                        "will not be applied.");
                    result = 0;
                    // After a pass the run ends with the state it started with.
                    succeeded = passes > 0;
                    break;
                }
                buffer.back() = '\0';
                version = buffer.data();
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Current Threat Definitions version %s.", version.c_str());
            }
            PylonRequest passRequest = request;
            passRequest.requestorPackageVersion = version;
            std::string list;
            if (HttpManifestDownload(passRequest, folder, list, status, callback, userData,
                                     proxy) == 0) {
                Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
                    "Download of the threat definition update file(s) failed. Updates will not "
                    "be applied.");
                result = 0;
                break;
            }
            // An empty list on the first pass ends with state 4; after at least one earlier pass
            // it ends with state 3.
            if (list.empty()) {
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Have the latest version of threat defs. No updates needed.");
                finalState = passes == 0 ? 4 : 3;
                succeeded = true;
                break;
            }
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                "Threat definition file(s) downloaded successfully. (%s)", list.c_str());
            // The caller is asked once after the download and before apply; a cancel deletes the
            // files and sets status 200, which FailureState maps to state 2.
            if (callback != nullptr && Notify(callback, userData, 1) == 0) {
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Progress call back returned cancel update. Stopping further updates and "
                    "deleting download file(s) <%s>.",
                    list.c_str());
                RemoveDownloadedUpdates(list, folder);
                status = 200;
                result = 0;
                break;
            }
            // errorKind and errorMessage are cleared so the values read after apply come only from
            // this apply's callbacks.
            context.errorKind = 0;
            context.errorMessage.clear();
            const bool applied = apply(list.c_str(), &WrapUpdateProgressCB, &context) != 0;
            if (applied) {
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Threat definitions file(s) successfully applied. (%s)", list.c_str());
            } else {
                Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
                    "Threat engine apply of update file(s) failed. Update was not applied. (%s)",
                    list.c_str());
                if (context.errorKind == 1) {
                    Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
                        "Definitions are corrupt; attempt to refresh definitions.");
                } else if (context.errorKind == 2) {
                    Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext,
                        "Definitions copy failed.  User may need to restart service to recover.");
                }
                Log(LOG_LEVEL_ERROR, kSystemUpdate, kUpdateContext, "ErrorMessage=<%s>",
                    context.errorMessage.c_str());
                RemoveDownloadedUpdates(list, folder);
                ReportUpdateStatus(passRequest, context.errorMessage, proxy);
                result = 0;
                // If the run ends here, status 0 makes FailureState give 7; on a retry the next
                // manifest request sets status again.
                status = 0;
                if (!retryAllowed) {
                    Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                        "Apply of Threat Definitions failed. We tried to force a full update and "
                        "it appears that it failed too.  Returning failure, the user may need to "
                        "clean out the definitions folder and update again.");
                    break;
                }
                // retryAllowed is cleared before the errorKind test, so only the first failed
                // apply can lead to a forced full retry, and only when errorKind is 1.
                retryAllowed = false;
                if (context.errorKind != 1) {
                    Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                        "Apply of Threat Definitions failed. But it isn't a failure that a full "
                        "update would correct.");
                    break;
                }
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Apply of Threat Definitions failed. Will retry and try to force a full "
                    "update.");
                force = true;
            }
            ++passes;
            RemoveDownloadedUpdates(list, folder);
            // stopRequested is set when the caller's callback answered 0 during apply; the run
            // ends after cleanup, succeeding with state 3 only if apply itself succeeded.
            if (context.stopRequested) {
                finalState = 3;
                succeeded = applied;
                break;
            }
            // A second question after each pass lets the caller stop between passes; status 200
            // again maps to state 2.
            if (callback != nullptr && Notify(callback, userData, 1) == 0) {
                Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                    "Progress call back returned cancel update. Stopping further updates.");
                status = 200;
                result = 0;
                break;
            }
        }
    }

    // One closing notification follows the loop when a callback is given: finalState on success,
    // otherwise the state FailureState derives from status.
    if (callback != nullptr) {
        if (succeeded) {
            Notify(callback, userData, finalState);
        } else {
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kUpdateContext,
                "Download process didn't finish successfully and update not applied. "
                "ErrorCode=<%d>",
                static_cast<int>(status));
            Notify(callback, userData, FailureState(status));
        }
    }
    return result;
}

// A single pass of the same pattern: HttpDownload fetches one file into path, the caller is asked,
// UnpackArchive extracts it into firewallFolder, the file is deleted and the caller is asked
// again. The do/while(false) lets each failure break to the shared closing notification. An empty
// path means nothing to download and ends with state 4, while a completed unpack ends with 3.
int FirewallUpdate(const PylonRequest& request, const char* downloadFolder,
                   const char* firewallFolder, uint32_t& status, PylonProgressCallback callback,
                   void* userData, const InternetProxySettings* proxy) {
    int result = 1;
    int finalState = 7;
    bool succeeded = false;
    do {
        if (firewallFolder == nullptr || *firewallFolder == '\0') {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kFirewallContext,
                "No Folder passed for Firewall Definitions. Updates will not be applied.");
            result = 0;
            break;
        }
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
            "Folder for Firewall Definitions (%s).", firewallFolder);
        PylonRequest download = request;
        download.requestorPackageVersion =
            CutUtf8(request.requestorPackageVersion, kFirewallVersionLimit);
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
            "Forcing full update so using version -1.");
        std::string path;
        if (HttpDownload(download, Arg(downloadFolder), path, kFirewallPathSize, status, callback,
                         userData, proxy) == 0) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kFirewallContext,
                "Download of a threat defs file failed. Updates will not be applied.");
            result = 0;
            break;
        }
        if (path.empty()) {
            finalState = 4;
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
                "Have the latest version of threat defs. No updates needed.");
            succeeded = true;
            break;
        }
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
            "Threat defs file <%s> was downloaded successfully.", path.c_str());
        if (callback != nullptr && Notify(callback, userData, 1) == 0) {
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
                "Progress call back returned cancel update. Stopping further updates and "
                "deleting download file <%s>.",
                path.c_str());
            DeleteFile(path);
            status = 200;
            result = 0;
            break;
        }
        // A nonzero result from UnpackArchive deletes the download and sets status to 0, so the
        // closing notification gives state 7.
        if (UnpackArchive(path, firewallFolder) != 0) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kFirewallContext,
                "Threat engine apply of update file <%s> failed. Update was not applied.",
                path.c_str());
            DeleteFile(path);
            status = 0;
            result = 0;
            break;
        }
        Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
            "Threat definitions file <%s> was successfully applied.", path.c_str());
        DeleteFile(path);
        if (callback != nullptr && Notify(callback, userData, 1) == 0) {
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
                "Progress call back returned cancel update. Stopping further updates.");
            status = 200;
            result = 0;
            break;
        }
        finalState = 3;
        succeeded = true;
    } while (false);

    if (callback != nullptr) {
        if (succeeded) {
            Notify(callback, userData, finalState);
        } else {
            Log(LOG_LEVEL_TRACE, kSystemUpdate, kFirewallContext,
                "Download process didn't finished and update not applied. ErrorCode=<%d>",
                static_cast<int>(status));
            Notify(callback, userData, FailureState(status));
        }
    }
    return result;
}

} // namespace pylon
