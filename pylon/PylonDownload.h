#pragma once

#include "net/InternetProxySettings.h"
#include "net/KVAMInternetAccess.h"
#include "pylon/PylonRequest.h"
#include "trust/SignatureFormat.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Fetching one package: the manifest request, the choice of the package,
// the download into a folder and the MD5 check; and the version query.
namespace pylon {

// The check of a download URL: an absolute http or https URL with a host,
// as libcurl's URL parser reads it.
bool IsValidURL(std::string_view url);

// The file name a package URL gives (its last path segment, at most 259
// bytes); empty when that segment cannot name a file inside a folder
// (empty, "." or "..").
std::string FileNameFromUrl(std::string_view url);

// folder + '/' + name, without a doubled '/'.
std::string JoinFolder(std::string_view folder, std::string_view name);

// True when path names a file directly inside folder (folder + '/' + a
// name without '/', other than "." and ".."). Never true for an empty folder.
bool IsInFolder(std::string_view path, std::string_view folder);

// False, with an error line under context, when the download folder is
// empty: joined with a file name it would name a file at the root.
bool CheckDownloadFolder(std::string_view folder, const char* context);

// True when the file's MD5 equals the expected hex digits (any case).
bool ValidateMD5(const std::string& path, std::string_view expectedMd5);
// As ValidateMD5 for a file just downloaded: streamed is the MD5 taken while
// it was written, and counts when the file (opened by descriptor, never
// through a link) is still as it was closed; otherwise the file is read.
bool ValidateWrittenMD5(const std::string& path, std::string_view expectedMd5,
                        const std::string& streamed,
                        const std::optional<platform::FileIdentity>& written);

// The transfer's callback object for a package download: progress goes to
// the caller's callback. When the expected size is known the body may not
// grow beyond it by more than one received chunk; a longer body is cut off
// (and deleted) and counts as a failed download.
class CPackageDownloadCB : public CHelperCB {
public:
    CPackageDownloadCB(std::string name, int totalSize, PylonProgressCallback callback,
                       void* userData);
    bool Progress(uint32_t bytesReceived) override;
    bool Overrun() const { return m_bOverrun; }
    // Whether the caller's callback asked to stop.
    bool Cancelled() const { return m_bCancelled; }

private:
    bool m_bOverrun = false;
    bool m_bCancelled = false;
};

// Saves one package's body to targetPath through download, continuing the
// file as resume says. A body that outgrew the manifest's size is a failed
// download rather than a cancel: the status loses the cancel mark and the
// cut is logged under context.
bool SavePackage(const std::string& url, const InternetProxySettings* proxy,
                 const std::string& targetPath, CPackageDownloadCB& download, int fileSize,
                 uint32_t& status, const KVInternetSettings& settings, const char* context,
                 KVResume* resume = nullptr);

// What a package download that is about to be tried again tells.
struct RetryNotice {
    int retry = 0;   // 1 for the first retry
    int retries = 0; // the most there will be
    std::chrono::milliseconds pause{0};
    uint64_t kept = 0;  // bytes of the file the retry continues from (0: all again)
    std::string reason; // why the attempt failed, as the transfer says it
};
using RetryObserver = std::function<void(const RetryNotice&)>;

// Makes observer hear of the retries of the package downloads that the
// calling thread runs while the object lives.
class ScopedRetryObserver {
public:
    explicit ScopedRetryObserver(RetryObserver observer);
    ~ScopedRetryObserver();
    ScopedRetryObserver(const ScopedRetryObserver&) = delete;
    ScopedRetryObserver& operator=(const ScopedRetryObserver&) = delete;

private:
    RetryObserver m_previous;
};

// While the object lives, the packages the calling thread downloads are
// also digested for their signature as they are written: the SHA-256 of a
// signed package's content, which the signature check that follows may take
// instead of reading the package again (CVInstallHelper::RememberSignedContent).
class ScopedSignedContentDigest {
public:
    ScopedSignedContentDigest();
    ~ScopedSignedContentDigest();
    ScopedSignedContentDigest(const ScopedSignedContentDigest&) = delete;
    ScopedSignedContentDigest& operator=(const ScopedSignedContentDigest&) = delete;

    // The digest of the last package downloaded under the object, once it
    // carries its own name; nullopt when that package is not signed, or is
    // no longer the file that was written.
    std::optional<CVInstallHelper::SignedContentDigest> last;

private:
    ScopedSignedContentDigest* m_previous;
};

// The download routine shared by the download entry points and the firewall
// update: returns 1 or 0, and the downloaded file's path in outPath (empty
// when nothing was downloaded). A path longer than outPathSize - 1 bytes is
// refused. No final callback call. A package is downloaded only when its
// folder has the room for it; a transfer that fails for a reason that may
// pass is tried again as the settings' retry policy says, continuing the
// file where the server allows it, and a part that is still worth
// continuing stays for the next run (PartialDownload.h).
int HttpDownload(const PylonRequest& request, std::string_view downloadFolder, std::string& outPath,
                 std::size_t outPathSize, uint32_t& status, PylonProgressCallback callback,
                 void* userData, const InternetProxySettings* proxy);

// HttpDownload followed by the final callback call (3 on success, 2 on
// failure).
int PylonDownload(const PylonRequest& request, std::string_view downloadFolder,
                  std::string& outPath, std::size_t outPathSize, uint32_t& status,
                  PylonProgressCallback callback, void* userData,
                  const InternetProxySettings* proxy);

// The version the service would deliver (empty when none) and 1 or 0.
int GetNextVersionLibCommon(const PylonRequest& request, std::string& version, uint32_t& status,
                            const InternetProxySettings* proxy);

} // namespace pylon
