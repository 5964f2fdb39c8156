#include "pylon/PylonDownload.h"

#include "pylon/DigestPipeline.h"
#include "pylon/PartialDownload.h"
#include "pylon/PylonLog.h"
#include "pylon/PylonSelect.h"
#include "pylon/PylonText.h"
#include "pylon/SignedContentDigest.h"

#include "documents/PylonManifest/PylonManifest.h"
#include "log/Log.h"
#include "net/UrlCheck.h"
#include "platform/Drives.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace pylon {

using KvXmlPylonManifest::CPylon;
using KvXmlPylonManifest::CPylonPackage;

namespace {

constexpr char kHttpDownload[] = "HttpDownload";
constexpr char kVersionContext[] = "GetNextVersionLibCommon";
constexpr char kMd5Context[] = "ValidateMD5";

// Limits of the texts taken from a package.
constexpr std::size_t kUrlLimit = 1023;
constexpr std::size_t kFileNameLimit = 259;
constexpr std::size_t kMd5Limit = 511;
// The file is hashed in reads of this size.
constexpr std::size_t kMd5ReadSize = 16384;

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The packages whose requests ask for a manifest.
bool IsManifestPackage(std::string_view package, int32_t requestorVersion) {
    return EqualsNoCase(package, "Software") || EqualsNoCase(package, "SoftwareInstaller") ||
           EqualsNoCase(package, "WINNOWSDK") || EqualsNoCase(package, "WINNOWDefXML") ||
           (EqualsNoCase(package, "ThreatDef") && requestorVersion == -2);
}

bool ReadManifest(const std::string& bytes, CPylon& manifest, const char* context) {
    long code = 0;
    std::string errorText;
    if (!KvXml::UnmarshalFromBytes(manifest, bytes.data(), bytes.size(), &code, &errorText)) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, context,
            "Failed to deserialize PYLON manifest XML; errorCode=<%d>, errorMsg=<%s>",
            static_cast<int>(code), errorText.c_str());
        return false;
    }
    Log(LOG_LEVEL_TRACE, kSystemDownload, context,
        "Successfully deserialized PYLON manifest XML; %d packages avaialble",
        static_cast<int>(manifest.m_PylonPackage.size()));
    return true;
}

std::string LastSegment(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    return CutUtf8(slash == std::string_view::npos ? url : url.substr(slash + 1), kFileNameLimit);
}

thread_local RetryObserver t_retryObserver;
thread_local ScopedSignedContentDigest* t_signedContent = nullptr;

// False, with the reason recorded for the caller, when the folder cannot
// take `needed` more bytes.
bool HasRoom(std::string_view folder, uint64_t needed, const std::string& url) {
    const std::optional<uint64_t> room =
        needed == 0 ? std::nullopt : platform::CDrives().FreeSpace(std::filesystem::path(folder));
    if (!room || *room >= needed) {
        return true; // enough, or nothing to say: the write will tell
    }
    const uint64_t available = *room;
    Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
        "Download of url <%s> needs [%llu] bytes in <%.*s>, which has [%llu] bytes free; nothing "
        "is downloaded.",
        url.c_str(), static_cast<unsigned long long>(needed), static_cast<int>(folder.size()),
        folder.data(), static_cast<unsigned long long>(available));
    KVAMInternetAccess::TransferFailure failure;
    failure.cause = KVAMInternetAccess::FailureCause::DiskFull;
    failure.text = platform::Megabytes(needed) + " are needed, " + platform::Megabytes(available) +
                   " are free";
    KVAMInternetAccess::SetTransferFailure(std::move(failure));
    return false;
}

// Waits out a pause between attempts, asking the caller's callback now and
// then whether to go on; false when it said to stop.
bool Pause(std::chrono::milliseconds pause, const std::string& name, int total, uint64_t kept,
           PylonProgressCallback callback, void* userData) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (callback != nullptr) {
            int flag = 1;
            if (callback(userData, name.c_str(), 0, total, static_cast<unsigned>(kept), &flag) ==
                0) {
                return false;
            }
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kSlice, until - std::chrono::steady_clock::now()));
    }
    return true;
}

// A complete part as its download left it: the MD5 of what was written
// (empty when it could not be taken along), the digest of its signed
// content when it was asked for and the part is signed, and the file as it
// was closed.
struct FetchedPart {
    std::string md5;
    std::optional<CSignedContentDigest::Result> content;
    std::optional<platform::FileIdentity> written;
};

// The digests a download takes as it writes its part: the MD5, and the
// signed content's when the calling thread asked for it.
class PartDigests {
public:
    PartDigests() {
        if (t_signedContent != nullptr) {
            m_content = std::make_unique<CSignedContentDigest>();
            m_contentHash = std::make_unique<CDigestPipeline>(*m_content);
        }
    }
    void Reset() {
        m_md5.Reset();
        if (m_contentHash) {
            m_contentHash->Reset();
        }
    }
    void Feed(const char* data, std::size_t size) {
        m_md5.Feed(data, size);
        if (m_contentHash) {
            m_contentHash->Feed(data, size);
        }
    }
    void Finish(FetchedPart& fetched) {
        fetched.md5 = m_md5.Finish();
        if (m_contentHash) {
            m_contentHash->Finish();
            fetched.content = m_content->Finish();
        }
    }

private:
    CMd5Pipeline m_md5;
    std::unique_ptr<CSignedContentDigest> m_content;
    std::unique_ptr<CDigestPipeline> m_contentHash;
};

// Feeds the first `size` bytes of the file at path to hash; false when they
// cannot all be read.
bool HashKeptBytes(const std::string& path, uint64_t size, PartDigests& hash) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kMd5ReadSize * 16]);
    uint64_t left = size;
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer.get(), std::min<uint64_t>(left, kMd5ReadSize * 16));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        hash.Feed(buffer.get(), static_cast<std::size_t>(n));
        left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    return left == 0;
}

// Brings the package's whole file to target's part: continues a part an
// earlier run left when it is of the same file, checks the folder's room,
// and tries again after a failure that may pass. The file is hashed as it
// is written. True when the part is complete; on false the part is gone, or
// kept when a later run can continue it.
bool FetchPackage(PartialRecord record, const std::string& target, std::string_view folder,
                  const std::string& name, uint32_t& status, PylonProgressCallback callback,
                  void* userData, const InternetProxySettings* proxy,
                  const KVInternetSettings& settings, FetchedPart& fetched) {
    const std::string& url = record.url;
    const std::string part = PartPath(target);
    DropOtherPartials(folder, record.package, target);
    KVResume resume;
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(record.size, 0));
    const uint64_t keptSize = PartSize(target);
    if (const auto kept = ReadPartialRecord(target); kept && kept->SameFile(record) &&
                                                     !kept->validator.empty() && keptSize > 0 &&
                                                     keptSize <= size) {
        record.validator = kept->validator;
        resume.offset = keptSize;
        resume.validator = kept->validator;
        Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
            "The download of url <%s> that an earlier run began continues after its first [%llu] "
            "bytes.",
            url.c_str(), static_cast<unsigned long long>(resume.offset));
    } else {
        DropPartial(target);
    }
    if (!HasRoom(folder, size - resume.offset, url)) {
        DropPartial(target);
        status = 0;
        return false;
    }
    // The record names the part from the first answer on, with the file's
    // validator when the server takes ranges: a run that ends any moment
    // later leaves a part the next run can continue. Each answer's body is
    // hashed as it comes, after the bytes it continues.
    PartDigests hash;
    bool hashed = true;
    resume.onAnswer = [&](const KVResume& answer) {
        record.validator = answer.acceptsRanges ? answer.answerValidator : std::string();
        WritePartialRecord(target, record);
        hash.Reset();
        hashed = !answer.continued || HashKeptBytes(part, answer.offset, hash);
    };
    resume.onBody = [&hash](const char* data, std::size_t size) { hash.Feed(data, size); };

    const KVRetryPolicy& policy = settings.retry;
    auto pause = policy.firstPause;
    auto budget = policy.pauseBudget;
    for (unsigned retry = 0;; ++retry) {
        KVAMInternetAccess::ClearTransferFailure();
        CPackageDownloadCB download(name, static_cast<int>(record.size), callback, userData);
        if (SavePackage(url, proxy, part, download, static_cast<int>(record.size), status, settings,
                        kHttpDownload, &resume)) {
            if (hashed) {
                hash.Finish(fetched);
            }
            fetched.written = resume.closed;
            return true;
        }
        const KVAMInternetAccess::TransferFailure failure =
            KVAMInternetAccess::LastTransferFailure();
        // A continued answer that did not fit the part (a range that starts
        // elsewhere, or none left to send) is asked for whole once more.
        const bool badRange =
            resume.offset > 0 && !resume.continued && (status == 206 || status == 416);
        const bool transient = KVAMInternetAccess::IsTransient(failure) || badRange;
        if (download.Cancelled() || download.Overrun() || !transient || retry >= policy.retries ||
            budget.count() <= 0) {
            const bool keep = transient && !download.Cancelled() && !record.validator.empty() &&
                              PartSize(target) > 0;
            if (keep) {
                Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
                    "The [%llu] bytes received of url <%s> are kept for the next run.",
                    static_cast<unsigned long long>(PartSize(target)), url.c_str());
            } else {
                DropPartial(target);
            }
            return false;
        }
        // The next attempt continues the part when the server takes ranges
        // of this file, and starts over otherwise.
        if (badRange || record.validator.empty()) {
            DropPartial(target);
            resume.offset = 0;
            resume.validator.clear();
        } else {
            resume.offset = PartSize(target);
            resume.validator = record.validator;
        }
        const auto wait = std::min(pause, budget);
        budget -= wait;
        pause *= 2;
        RetryNotice notice;
        notice.retry = static_cast<int>(retry + 1);
        notice.retries = static_cast<int>(policy.retries);
        notice.pause = wait;
        notice.kept = resume.offset;
        notice.reason = badRange               ? "the server sent another part of the file"
                        : failure.text.empty() ? "HTTP status " + std::to_string(status)
                                               : failure.text;
        Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
            "Download of url <%s> was interrupted (%s); retry %d of %d in %lld ms, from byte "
            "[%llu].",
            url.c_str(), notice.reason.c_str(), notice.retry, notice.retries,
            static_cast<long long>(wait.count()), static_cast<unsigned long long>(resume.offset));
        if (t_retryObserver) {
            t_retryObserver(notice);
        }
        if (!Pause(wait, name, static_cast<int>(record.size), resume.offset, callback, userData)) {
            DropPartial(target);
            status += 10000;
            Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
                "The download of url <%s> was cancelled while it waited to retry.", url.c_str());
            return false;
        }
    }
}

// Gives the caller that asked for it the digest of the signed content of
// the package now at path, when the file there is still the one the
// download wrote: the same file, size and modification time (the rename
// has changed its change time, which the digest takes from now on).
void RecordSignedContent(const std::string& path, const FetchedPart& fetched) {
    if (t_signedContent == nullptr || !fetched.content || !fetched.written) {
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const auto now = platform::FileIdentity::Of(fd);
    ::close(fd);
    const platform::FileIdentity& written = *fetched.written;
    if (!now || now->device != written.device || now->inode != written.inode ||
        now->size != written.size || now->modified != written.modified) {
        return;
    }
    CVInstallHelper::SignedContentDigest digest;
    digest.file = *now;
    digest.contentSize = fetched.content->contentSize;
    digest.sha256 = fetched.content->sha256;
    t_signedContent->last = digest;
}

} // namespace

bool IsValidURL(std::string_view url) {
    return IsValidHttpUrl(url);
}

std::string FileNameFromUrl(std::string_view url) {
    std::string name = LastSegment(url);
    if (name.empty() || name == "." || name == "..") {
        return std::string();
    }
    return name;
}

std::string JoinFolder(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

bool IsInFolder(std::string_view path, std::string_view folder) {
    if (folder.empty()) {
        return false;
    }
    const std::string prefix = JoinFolder(folder, "");
    if (!path.starts_with(prefix)) {
        return false;
    }
    const std::string_view name = path.substr(prefix.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool CheckDownloadFolder(std::string_view folder, const char* context) {
    if (!folder.empty()) {
        return true;
    }
    Log(LOG_LEVEL_ERROR, kSystemDownload, context,
        "No download folder was passed. Nothing will be downloaded.");
    return false;
}

namespace {

// The MD5 of what is left to read of the file, as upper-case hex; empty
// when it cannot be read.
std::string Md5Of(FILE* file) {
    // The stream's own buffer would only add a copy: reads are whole chunks.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kMd5ReadSize]);
    CMd5 md5;
    std::size_t read = 0;
    while ((read = std::fread(buffer.get(), 1, kMd5ReadSize, file)) > 0) {
        md5.Update(buffer.get(), read);
    }
    return std::ferror(file) ? std::string() : md5.Hex();
}

// Compares a computed digest with the expected one and says how it went.
bool ReportMd5(const std::string& computed, std::string_view expectedMd5) {
    if (EqualsNoCase(computed, expectedMd5)) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kMd5Context, "Md5 of file validated.");
        return true;
    }
    Log(LOG_LEVEL_ERROR, kSystemDownload, kMd5Context,
        "Md5(%s) of file failed validation. Download will not be processed.", computed.c_str());
    return false;
}

} // namespace

bool ValidateMD5(const std::string& path, std::string_view expectedMd5) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    const std::string computed = Md5Of(file.get());
    return !computed.empty() && ReportMd5(computed, expectedMd5);
}

bool ValidateWrittenMD5(const std::string& path, std::string_view expectedMd5,
                        const std::string& streamed,
                        const std::optional<platform::FileIdentity>& written) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto now = platform::FileIdentity::Of(fd);
    if (!streamed.empty() && written && now && *now == *written) {
        ::close(fd);
        return ReportMd5(streamed, expectedMd5);
    }
    // Changed since it was written, or never hashed whole: read it.
    std::unique_ptr<FILE, FileClose> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return false;
    }
    const std::string computed = Md5Of(file.get());
    return !computed.empty() && ReportMd5(computed, expectedMd5);
}

CPackageDownloadCB::CPackageDownloadCB(std::string name, int totalSize,
                                       PylonProgressCallback callback, void* userData)
    : CHelperCB(std::move(name), totalSize, callback, userData) {}

bool CPackageDownloadCB::Progress(uint32_t bytesReceived) {
    if (m_nTotalSize > 0 && bytesReceived > static_cast<uint32_t>(m_nTotalSize)) {
        m_bOverrun = true;
        return false;
    }
    m_bCancelled = !CHelperCB::Progress(bytesReceived);
    return !m_bCancelled;
}

bool SavePackage(const std::string& url, const InternetProxySettings* proxy,
                 const std::string& targetPath, CPackageDownloadCB& download, int fileSize,
                 uint32_t& status, const KVInternetSettings& settings, const char* context,
                 KVResume* resume) {
    if (KVAMInternetAccess::KVPostURLSaveToFile(url, proxy, targetPath, &download, status, settings,
                                                resume)) {
        return true;
    }
    if (download.Overrun()) {
        // Not the caller's cancel: the body outgrew the manifest's size.
        status -= 10000;
        Log(LOG_LEVEL_ERROR, kSystemDownload, context,
            "Download of url <%s> sent more than the %d bytes of its manifest; it was cut "
            "off and deleted.",
            url.c_str(), fileSize);
    }
    return false;
}

int HttpDownload(const PylonRequest& request, std::string_view downloadFolder, std::string& outPath,
                 std::size_t outPathSize, uint32_t& status, PylonProgressCallback callback,
                 void* userData, const InternetProxySettings* proxy) {
    outPath.clear();
    if (t_signedContent != nullptr) {
        t_signedContent->last.reset();
    }
    if (!CheckDownloadFolder(downloadFolder, kHttpDownload)) {
        return 0;
    }
    const int32_t requestorVersion = ReadInt(request.requestorPackageVersion);
    const bool manifestMode = IsManifestPackage(request.package, requestorVersion);
    PylonRequest sent = request;
    if (manifestMode && requestorVersion < 0) {
        sent.requestorPackageVersion.assign(1, '0');
    }
    const std::string requestUrl = ConstructWebRequest(sent, manifestMode);
    const KVInternetSettings settings = InternetSettings();

    CHelperCB helper;
    std::string manifestBytes;
    bool requested = false;
    if (manifestMode) {
        requested = KVAMInternetAccess::KVPostURLReadResult(requestUrl, proxy, &helper,
                                                            manifestBytes, status, settings);
    } else {
        std::string reply;
        requested = KVAMInternetAccess::KVPostURLReadResultText(requestUrl, proxy, &helper, reply,
                                                                status, settings);
    }
    std::string downloadUrl;
    if (!requested) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Request for download url <%s> failed.", downloadUrl.c_str());
        return 0;
    }
    if (!manifestMode || manifestBytes.empty()) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
            "Empty manifest response to request url. Nothing to do.");
        return 1;
    }
    CPylon manifest;
    if (!ReadManifest(manifestBytes, manifest, kHttpDownload)) {
        return 0;
    }
    const CPylonPackage* package =
        GetNextPackage(manifest, sent.requestorPackageVersion, request.siteId);
    if (package == nullptr) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload, "No updates are available");
        // A part an earlier run left of this package is of no use any more.
        DropOtherPartials(downloadFolder, request.package, "");
        return 1;
    }
    downloadUrl = CutUtf8(package->m_strURL.Get(), kUrlLimit);
    const std::string md5 = CutUtf8(package->m_strMD5.Get(), kMd5Limit);
    Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
        "Update is available; PackageVersion=<%s>, URL=<%s>", package->m_strPackageVersion->c_str(),
        downloadUrl.c_str());
    Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload,
        "Pylon request returned download url <%s>.", downloadUrl.c_str());
    if (downloadUrl.empty()) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kHttpDownload, "Empty reply to request url <%s>.",
            downloadUrl.c_str());
        return 1;
    }
    if (!IsValidURL(downloadUrl)) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Validation of download url <%s> failed, hr = 0x%08X, GetLastError = [%d].",
            downloadUrl.c_str(), 0x80070057u, EINVAL);
        return 0;
    }
    // The file name must name a file inside the download folder, and the
    // whole path must reach the caller: a cut path could name another file.
    const std::string fileName = FileNameFromUrl(downloadUrl);
    if (fileName.empty()) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Download url <%s> names no file; the download is refused.", downloadUrl.c_str());
        return 0;
    }
    const std::string targetPath = JoinFolder(downloadFolder, fileName);
    if (outPathSize == 0 || targetPath.size() > outPathSize - 1) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Download path <%s> does not fit its buffer of %zu bytes; the download is refused.",
            targetPath.c_str(), outPathSize);
        return 0;
    }
    outPath = targetPath;
    const PartialRecord wanted{request.package, downloadUrl, md5, package->m_nFileSize, ""};
    FetchedPart fetched;
    if (!FetchPackage(wanted, targetPath, downloadFolder, package->m_strPackageVersion, status,
                      callback, userData, proxy, settings, fetched)) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Download of url <%s> failed HTTP StatusCode = [%d].", downloadUrl.c_str(),
            static_cast<int>(status));
        return 0;
    }
    // Only a checked file takes the package's name.
    const std::string part = PartPath(targetPath);
    if (ValidateWrittenMD5(part, md5, fetched.md5, fetched.written)) {
        if (::rename(part.c_str(), targetPath.c_str()) == 0) {
            DropPartial(targetPath);
            RecordSignedContent(targetPath, fetched);
            return 1;
        }
        Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
            "Download of url <%s> could not be renamed to <%s>, error [%d].", downloadUrl.c_str(),
            targetPath.c_str(), errno);
        DropPartial(targetPath);
        return 0;
    }
    DropPartial(targetPath);
    Log(LOG_LEVEL_ERROR, kSystemDownload, kHttpDownload,
        "Download of url <%s> failed, MD5 didn't validate.", downloadUrl.c_str());
    return 0;
}

ScopedRetryObserver::ScopedRetryObserver(RetryObserver observer)
    : m_previous(std::exchange(t_retryObserver, std::move(observer))) {}

ScopedRetryObserver::~ScopedRetryObserver() {
    t_retryObserver = std::move(m_previous);
}

ScopedSignedContentDigest::ScopedSignedContentDigest()
    : m_previous(std::exchange(t_signedContent, this)) {}

ScopedSignedContentDigest::~ScopedSignedContentDigest() {
    t_signedContent = m_previous;
}

int PylonDownload(const PylonRequest& request, std::string_view downloadFolder,
                  std::string& outPath, std::size_t outPathSize, uint32_t& status,
                  PylonProgressCallback callback, void* userData,
                  const InternetProxySettings* proxy) {
    const int result = HttpDownload(request, downloadFolder, outPath, outPathSize, status, callback,
                                    userData, proxy);
    if (callback != nullptr) {
        int flag = 1;
        callback(userData, "", result != 0 ? 3 : 2, 0, 0, &flag);
    }
    return result;
}

int GetNextVersionLibCommon(const PylonRequest& request, std::string& version, uint32_t& status,
                            const InternetProxySettings* proxy) {
    version.clear();
    const std::string requestUrl = ConstructWebRequest(request, true);
    CHelperCB helper;
    std::string manifestBytes;
    const bool requested = KVAMInternetAccess::KVPostURLReadResult(
        requestUrl, proxy, &helper, manifestBytes, status, InternetSettings());
    if (!requested) {
        return 0;
    }
    CPylon manifest;
    if (!ReadManifest(manifestBytes, manifest, kVersionContext)) {
        return 0;
    }
    const CPylonPackage* package =
        GetNextPackage(manifest, request.requestorPackageVersion, request.siteId);
    const std::string url = package != nullptr ? CutUtf8(package->m_strURL.Get(), kUrlLimit) : "";
    Log(LOG_LEVEL_TRACE, kSystemDownload, kVersionContext,
        "Pylon request returned download url <%s>.", url.c_str());
    if (url.empty()) {
        Log(LOG_LEVEL_TRACE, kSystemDownload, kVersionContext,
            "Response url returned was empty, no updates available.");
        return 1;
    }
    if (!IsValidURL(url)) {
        Log(LOG_LEVEL_ERROR, kSystemDownload, kVersionContext,
            "Validation of download url <%s> failed, hr = 0x%08X, GetLastError = [%d].",
            url.c_str(), 0x80070057u, EINVAL);
        return 0;
    }
    if (EqualsNoCase(request.package, "Software") ||
        EqualsNoCase(request.package, "SoftwareInstaller")) {
        version = LastSegment(url);
    } else {
        version = package->m_strPackageVersion;
    }
    Log(LOG_LEVEL_TRACE, kSystemDownload, kVersionContext, "Extracted version <%s> from url.",
        version.c_str());
    return 1;
}

} // namespace pylon
