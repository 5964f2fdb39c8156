// The worker's fetches through the update service: the product and
// threat-definition packages, the removal SDK with its definitions, and newer
// versions of the setup program itself.
#include "worker/InstallSteps.h"

#include "app/InstallOmbraApp.h"
#include "documents/PylonManifest/PylonManifest.h"
#include "helper/HelperClient.h"
#include "log/Log.h"
#include "net/KVAMInternetAccess.h"
#include "platform/StartingUser.h"
#include "pylon/PylonDownload.h"
#include "pylon/PylonRequest.h"
#include "pylon/include/pylon.h"
#include "resources/StringTable.h"
#include "trust/EmbeddedSignature.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using resources::String;

namespace {

constexpr const char* kSystem = "KVMetric";
// The out path buffer of every download.
constexpr int kOutPathSize = 1024;

std::string Context(const char* routine) {
    return std::string("CInstallSteps::") + routine;
}

// The request values every fetch sends unless it says otherwise.
pylon::PylonRequest CommonRequest(CInstallOmbraApp& app) {
    // Every request gets status "5" and stage 0; each fetch then sets its own package and versions
    // on top.
    pylon::PylonRequest request;
    request.baseUrl = PylonBaseUrl(app);
    request.product = app.m_nNewProductCode;
    request.appVersion = app.m_strInstalledVersion;
    request.siteId = String(resources::IDS_PYLON_SITE_ID);
    request.status = "5";
    request.stage = 0;
    request.vendor = app.m_strPylonVendor;
    request.language = app.m_strPylonLangId;
    return request;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // An empty path is false without touching the filesystem. The error_code overload turns a
    // missing file or a denied lookup into false instead of an exception.
    return !path.empty() && fs::is_regular_file(path, ec);
}

// ---- Progress callbacks; each returns the worker's cancel switch ----

// Steps 0 and 1: the progress page's bar follows the download.
int ProgressPageCallback(void* userData, const char* /*name*/, int state, int totalSize,
                         unsigned received, int* flag) {
    // userData is the worker that Download passes as the last argument of the download call.
    auto* worker = static_cast<CInstallSteps*>(userData);
    if (auto fields = worker->m_pOwner ? worker->m_pOwner->ProgressFields() : nullptr) {
        fields->m_nDownloadState = state;
        fields->m_nDownloadTotal = totalSize;
        fields->m_nDownloadReceived = received;
        fields->m_bDownloadFlag = flag != nullptr && *flag != 0;
        // Only reports in state 0 count as bytes that have arrived. NoteProgress clears a retry
        // note the page has already shown once the count differs from the bytes kept at the retry.
        if (state == 0) {
            fields->NoteProgress(received);
        }
        // The final report carries no sizes; dividing by its zero total would
        // put a NaN into the bar, so the share stays as the last report left it.
        const double total = static_cast<double>(static_cast<unsigned>(totalSize));
        if (total > 0) {
            // The part of the bar's span still to come. For example, a span of 40 with 250 of 1000
            // bytes received leaves 40 * 0.75 = 30.
            fields->m_dRemaining =
                fields->m_dSpan.load() * (1.0 - static_cast<double>(received) / total);
        }
        // A report in state 3 moves the bar's offset: to 25 for step 3 and to 65 for any other
        // step.
        if (state == 3) {
            fields->m_dOffset = worker->m_nStep == 3 ? 25.0 : 65.0;
        }
    }
    // Returning 0 makes the download stop; this is how Cancel and Stop reach a transfer in
    // progress.
    return worker->ShouldContinue();
}

// Step 2: the removal page's bar runs from 0 to 1000 over both downloads.
int RemovalPageCallback(void* userData, const char* /*name*/, int state, int /*totalSize*/,
                        unsigned received, int* /*flag*/) {
    auto* worker = static_cast<CInstallSteps*>(userData);
    // Only reports in state 0 move the bar, and only when the step has an owner to draw it.
    if (state == 0 && worker->m_pOwner) {
        // In 64 bits: a thousand times a few megabytes does not fit in 32.
        const uint64_t sizes = static_cast<uint32_t>(worker->m_nWinnowSdkSize) +
                               uint64_t{static_cast<uint32_t>(worker->m_nWinnowDefsSize)};
        // With no known sizes the division would be by zero, so the bar is left where it is.
        if (sizes != 0) {
            const uint64_t done =
                received + uint64_t{static_cast<uint32_t>(worker->m_nProgressOffset)};
            worker->m_pOwner->SetProgressBarPos(static_cast<int>(done * 1000 / sizes));
        }
    }
    return worker->ShouldContinue();
}

// Step 6: nothing to show.
int ContinueOnlyCallback(void* userData, const char*, int, int, unsigned, int*) {
    return static_cast<CInstallSteps*>(userData)->ShouldContinue();
}

// What one download asks for and how it reports.
struct DownloadOrder {
    // The routine name becomes the log context "CInstallSteps::<routine>"; item is the word the
    // log messages use for the package.
    const char* routine;
    const char* item;
    // The package the service is asked for, and the two versions that go into the request's
    // appVersion and requestorPackageVersion.
    std::string package;
    std::string appVersion;
    std::string requestorVersion;
    // Called with the worker as userData; its return value is the cancel switch.
    PylonProgressCallback callback;
    // The installer download logs its folder and its failure without the
    // system error.
    bool installer = false;
    // The package's signature is checked by this process right after the
    // download: its signed content is digested as it arrives, so that the
    // check need not read it again.
    bool checkedHere = false;
};

struct DownloadResult {
    // ok is true when the download function returned nonzero; path is whatever it wrote into the
    // out buffer, so it can be empty.
    bool ok = false;
    std::string path;
    std::string folder;
    // The HTTP status the download function stored; 0 when it never got one.
    unsigned status = 0;
    // Why the transfer failed (PylonLastFailure) and its own error text.
    KVAMInternetAccess::FailureCause cause = KVAMInternetAccess::FailureCause::None;
    std::string transferError;
    // For a person: what went wrong and what to do; empty when unknown.
    std::string explanation;
};

// What a person reads about a failed transfer on the error page and in the
// unattended output.
std::string ExplainFailure(const CInstallOmbraApp& app, const DownloadResult& result) {
    // own is either empty or " (text)", so each message reads the same with or without the
    // transfer's text.
    const std::string own = result.transferError.empty() ? "" : " (" + result.transferError + ")";
    const std::string proxy = app.m_strProxyServer + ":" + app.m_strProxyPort;
    using Cause = KVAMInternetAccess::FailureCause;
    switch (result.cause) {
    case Cause::ProxyRefused:
        return "The proxy server " + proxy +
               " refused the user name and password. Check /PROXYUSER and /PROXYPASSWORD.";
    case Cause::ProxyUnreachable:
        return "The proxy server " + proxy + " could not be reached" + own +
               ". Check /PROXYSERVER and /PROXYPORT.";
    case Cause::HostUnknown:
        return "The address of the Ombra update service could not be found" + own +
               ". Check this computer's network connection and name service.";
    case Cause::ServiceUnreachable:
        return std::string("The Ombra update service did not answer") + own +
               (app.m_bInternetAvailable ? ", although this computer is connected to the internet"
                                         : "") +
               ". It may be down for a while: please try again later.";
    case Cause::ServiceError:
        // status % 10000 keeps at most the last four decimal digits; a plain status such as 503
        // stays 503.
        return "The Ombra update service answered with an error (HTTP " +
               std::to_string(result.status % 10000) + "). Please try again later.";
    case Cause::DiskFull:
        return "The download folder " + result.folder + " does not have enough free space" + own +
               ". Free some disk space and try again.";
    case Cause::Other:
        return "The download failed" + own + ".";
    case Cause::None:
        break;
    }
    // Cause::None, or any value outside the switch, gives an empty explanation, and
    // WithExplanation then adds nothing.
    return {};
}

// The status line while a download waits to try again.
std::string RetryText(const pylon::RetryNotice& notice) {
    // Milliseconds are rounded up to whole seconds: 1500 gives 2, 1000 gives 1 and 1 gives 1.
    const long long seconds = (notice.pause.count() + 999) / 1000;
    return "The download was interrupted (" + notice.reason + "). Trying again in " +
           std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " (retry " +
           std::to_string(notice.retry) + " of " + std::to_string(notice.retries) + ")...";
}

std::string WithExplanation(const std::string& message, const DownloadResult& result) {
    // The explanation follows the message after one blank line, written as CR LF pairs.
    return result.explanation.empty() ? message : message + "\r\n\r\n" + result.explanation;
}

// Performs one download through the update service into the setup folder, with or without the
// proxy. It removes the file when the download was cancelled. On failure it collects the cause,
// the transfer's own error text and an explanation.
DownloadResult Download(CInstallSteps& worker, const DownloadOrder& order) {
    CInstallOmbraApp& app = worker.App();
    const std::string context = Context(order.routine);
    DownloadResult result;

    // 1. The request and the setup data folder, which is the user's.
    pylon::PylonRequest request = CommonRequest(app);
    request.package = order.package;
    request.appVersion = order.appVersion;
    request.requestorPackageVersion = order.requestorVersion;
    fs::path folder;
    app.GetSetupFolder(folder);
    result.folder = folder.string();
    platform::CUserFileAccess access;
    std::error_code ec;
    // Creating the folder reports failures only through ec, so nothing throws; the download then
    // runs with the same folder path either way.
    const bool existed = fs::is_directory(folder, ec);
    if (!existed) {
        fs::create_directories(folder, ec);
    }
    // Only the installer download logs whether the folder was already there or was created here.
    if (order.installer) {
        if (existed) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "%s already exists.",
                       folder.c_str());
        } else {
            LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "Created: %s", folder.c_str());
        }
    }

    // 2. A download that waits to try again says so on the page's status
    // line.
    const pylon::ScopedRetryObserver retries([&worker](const pylon::RetryNotice& notice) {
        if (auto fields = worker.m_pOwner ? worker.m_pOwner->ProgressFields() : nullptr) {
            fields->SetRetryNote(RetryText(notice), notice.kept);
        }
    });
    // The digest exists only while the transfer runs and only when the order asks for it. After a
    // successful download, its last digest is handed to RememberSignedContent.
    std::optional<pylon::ScopedSignedContentDigest> signedContent;
    if (order.checkedHere) {
        signedContent.emplace();
    }
    // Zeroed, so a download that writes no path leaves result.path empty.
    char outPath[kOutPathSize] = {};
    int ok = 0;
    // The port is parsed with strtol in base 10, so a port that is not a number becomes 0. The
    // credentials flag is 1 only when a proxy user was given.
    if (app.m_bUseProxy) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "There is a proxy so we will call PylonProxyDownload.");
        ok = worker.m_pfnProxyDownload(
            app.m_strProxyServer.c_str(),
            static_cast<int>(std::strtol(app.m_strProxyPort.c_str(), nullptr, 10)),
            app.m_bProxyUserGiven ? 1 : 0, "", app.m_strProxyUser.c_str(),
            app.m_strProxyPassword.c_str(), request.baseUrl.c_str(), request.product,
            request.appVersion.c_str(), request.siteId.c_str(), request.status.c_str(),
            request.stage, request.vendor.c_str(), request.package.c_str(),
            request.language.c_str(), request.userKey.c_str(),
            request.requestorPackageVersion.c_str(), result.folder.c_str(), outPath, kOutPathSize,
            &result.status, order.callback, &worker);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "There is no proxy so we will call PylonDownload.");
        ok = worker.m_pfnDownload(
            request.baseUrl.c_str(), request.product, request.appVersion.c_str(),
            request.siteId.c_str(), request.status.c_str(), request.stage, request.vendor.c_str(),
            request.package.c_str(), request.language.c_str(), request.userKey.c_str(),
            request.requestorPackageVersion.c_str(), result.folder.c_str(), outPath, kOutPathSize,
            &result.status, order.callback, &worker);
    }
    // Any nonzero return counts as success.
    result.ok = ok != 0;
    result.path = outPath;
    if (result.ok && signedContent && signedContent->last) {
        CVInstallHelper::RememberSignedContent(*signedContent->last);
    }

    // 3. A cancelled download leaves nothing behind.
    if (!worker.m_bContinue.load()) {
        worker.m_bContinue = true;
        if (!result.path.empty()) {
            ::unlink(result.path.c_str());
        }
    }

    if (result.ok) {
        // 4.
        if (FileExists(result.path)) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                       "We have downloaded the latest version of the %s.", order.item);
        }
        return result;
    }

    // 5. With the transfer's own error: errno holds nothing of it.
    char transferError[256] = {};
    // PylonLastFailure fills the text buffer and returns the cause as an integer of the
    // FailureCause enumeration.
    result.cause = static_cast<KVAMInternetAccess::FailureCause>(
        PylonLastFailure(transferError, sizeof transferError));
    result.transferError = transferError;
    result.explanation = ExplainFailure(app, result);
    if (result.transferError.empty()) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "It has failed to download the latest version of the %s.", order.item);
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "It has failed to download the latest version of the %s. [%s].", order.item,
                   transferError);
    }
    // Status 0 means no status was ever received. Statuses 200 and 503 get no HTTP line; any other
    // status gets the text from FormatHttpError.
    if (result.status == 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Micro installer %s package download failed before request", order.item);
    } else if (result.status != 200 && result.status != 503) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "%s",
                   FormatHttpError(static_cast<long>(result.status)).c_str());
    }
    return result;
}

// The manifest query the worker builds itself: the product code as text,
// no operating-system values.
std::string WorkerManifestUrl(CInstallOmbraApp& app, const std::string& package,
                              const std::string& appVersion, const std::string& requestorVersion) {
    // Builds the manifest query as one URL; OS and SP are always sent empty and getmanifest is 1.
    const pylon::PylonRequest request = CommonRequest(app);
    char product[16];
    // "%03.3d": at least three digits.
    std::snprintf(product, sizeof product, "%.3d", request.product);
    std::string url = request.baseUrl + "?product=" + product + "&package=" + package +
                      "&stage=" + std::to_string(request.stage) + "&vendor=" + request.vendor +
                      "&language=" + request.language + "&userkey=" + request.userKey +
                      "&appversion=" + appVersion + "&requestorpackageversion=" + requestorVersion +
                      "&siteid=" + request.siteId + "&status=" + request.status +
                      "&OS=&SP=&getmanifest=1";
    // The URL keeps at most kRequestUrlSize - 1 characters; anything longer is cut off at the end.
    if (url.size() >= pylon::kRequestUrlSize) {
        url.resize(pylon::kRequestUrlSize - 1);
    }
    return url;
}

// A verified setup is started at exit: it becomes runnable by the user whose
// file it is, and by nobody else.
void MakeRunnable(const std::string& path) {
    // Mode 0700 gives the owner read, write and execute rights and everyone else none; the result
    // of chmod is not looked at.
    platform::CUserFileAccess access;
    ::chmod(path.c_str(), 0700);
}

// A manifest query goes the way the downloads go: through the proxy of the
// command line, with its credentials, when one was given. A network that
// only lets the proxy out would otherwise answer every query with a failure,
// and the run would silently miss a newer setup and the removal SDK.
bool RequestManifest(CInstallOmbraApp& app, const std::string& url, std::string& reply,
                     uint32_t& status) {
    // The proxy is built only when one is in use, and its user name and password are empty strings
    // unless a user was given. The result, the reply and the status are those of
    // KVPostURLReadResult.
    CHelperCB callback;
    std::optional<InternetProxySettings> proxy;
    if (app.m_bUseProxy) {
        proxy =
            pylon::MakeProxy(app.m_strProxyServer.c_str(),
                             static_cast<int>(std::strtol(app.m_strProxyPort.c_str(), nullptr, 10)),
                             app.m_bProxyUserGiven ? app.m_strProxyUser.c_str() : "",
                             app.m_bProxyUserGiven ? app.m_strProxyPassword.c_str() : "");
    }
    return KVAMInternetAccess::KVPostURLReadResult(url, proxy ? &*proxy : nullptr, &callback, reply,
                                                   status, pylon::InternetSettings());
}

// The first package of a manifest reply, or an empty (incomplete) one.
// failed and read are the log texts of the two outcomes.
bool ReadFirstPackage(const std::string& reply, const char* failed, const char* read,
                      const std::string& context, KvXmlPylonManifest::CPylonPackage& first) {
    // Returns false only when the XML does not parse, logging failed as a printf format with the
    // error code and text. A manifest without packages still returns true, with a default package
    // that the caller tests with IsComplete.
    KvXmlPylonManifest::CPylon manifest;
    long code = 0;
    std::string errorText;
    if (!KvXml::UnmarshalFromBytes(manifest, reply.data(), reply.size(), &code, &errorText)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(), failed, static_cast<int>(code),
                   errorText.c_str());
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "%s", read);
    first = manifest.m_PylonPackage.empty() ? KvXmlPylonManifest::CPylonPackage()
                                            : manifest.m_PylonPackage.front();
    return true;
}

// One of the removal SDK's two packages; its path goes to the worker and to
// the removal page.
bool DownloadRemovalPackage(CInstallSteps& worker, const char* routine, const char* package,
                            std::string CInstallSteps::*path,
                            std::string CRemovalFields::*pageField) {
    // The package name serves both as the log item and as the requested package, and the requestor
    // version is "0". Progress goes to the removal page's bar.
    const DownloadResult result =
        Download(worker, {routine, package, package, worker.App().m_strInstalledVersion, "0",
                          RemovalPageCallback});
    // The path is stored only when the file exists, but the download's ok is returned either way.
    if (result.ok && FileExists(result.path)) {
        worker.*path = result.path;
        if (auto fields = worker.m_pOwner ? worker.m_pOwner->RemovalFields() : nullptr) {
            (*fields).*pageField = result.path;
        }
    }
    return result.ok;
}

} // namespace

std::string FormatHttpError(long code) {
    // The transport keeps no message table of its own for the codes it
    // reports (HTTP statuses and cancelled-transfer codes), so every code is
    // described by its number.
    char text[64];
    // For example, code 404 gives "HTTP Error:404".
    std::snprintf(text, sizeof text, "HTTP Error:%ld", code);
    return text;
}

std::string PylonBaseUrl(CInstallOmbraApp& app) {
    // The settings service may be absent. An empty setting falls through to the environment, and
    // an empty variable falls through to the string resource.
    if (const auto& settings = app.Services().settings) {
        if (auto url = settings->GetString(platform::Hive::Machine, app.ProgramKey(), "PylonUrl");
            url && !url->empty()) {
            return *url;
        }
    }
    if (const char* url = std::getenv("OMBRA_PYLON_URL"); url != nullptr && url[0] != '\0') {
        return url;
    }
    return String(resources::IDS_PYLON_URL);
}

bool CInstallSteps::MIPYLONDownloadNow() {
    DownloadOrder order{"MIPYLONDownloadNow",
                        "software",
                        String(resources::IDS_PYLON_SOFTWARE),
                        m_app.m_strInstalledVersion,
                        m_app.m_strInstalledVersion,
                        ProgressPageCallback};
    // A process that is not root hands the package to its helper, which
    // checks a copy of its own.
    order.checkedHere = !helper::Required();
    const DownloadResult result = Download(*this, order);
    // Without progress fields nothing is written to the page, but the download's result is still
    // returned.
    auto fields = m_pOwner ? m_pOwner->ProgressFields() : nullptr;
    if (!fields) {
        return result.ok;
    }
    if (result.ok) {
        if (FileExists(result.path)) {
            fields->m_csPackagePath = result.path;
            fields->m_csPackageFolder = result.folder;
        }
        // Phase 4 is set after the paths are written. When the transfer succeeded but the file is
        // missing, no paths are written and the phase still moves to 4.
        fields->SetPhase(4);
    } else {
        // String 288 with the explanation after a blank line, then phase 13; the page reads the
        // text once it sees that phase.
        fields->m_csInstallFailedMessage = WithExplanation(String(288), result);
        fields->SetPhase(13);
    }
    return result.ok;
}

bool CInstallSteps::MIPYLONDownloadTDNow() {
    // The definitions are requested with requestor version "-2", and a success moves the page to
    // phase 7 instead of 4.
    const DownloadResult result =
        Download(*this, {"MIPYLONDownloadTDNow", "threat definitions",
                         String(resources::IDS_PYLON_THREATDEF), m_app.m_strInstalledVersion, "-2",
                         ProgressPageCallback});
    auto fields = m_pOwner ? m_pOwner->ProgressFields() : nullptr;
    if (!fields) {
        return result.ok;
    }
    if (result.ok) {
        if (FileExists(result.path)) {
            fields->m_csDefsPackagePath = result.path;
            fields->m_csDefsFolder = result.folder;
        }
        fields->SetPhase(7);
    } else {
        fields->m_csInstallFailedMessage = WithExplanation(String(270), result);
        fields->SetPhase(13);
    }
    return result.ok;
}

bool CInstallSteps::MIPYLONDownloadWINNOWNow() {
    return DownloadRemovalPackage(*this, "MIPYLONDownloadWINNOWNow", "WINNOWSDK",
                                  &CInstallSteps::m_strWinnowSdkPackage,
                                  &CRemovalFields::m_strWinnowSdkPackage);
}

bool CInstallSteps::MIPYLONDownloadWINNOWDefNow() {
    return DownloadRemovalPackage(*this, "MIPYLONDownloadWINNOWDefNow", "WINNOWDefXML",
                                  &CInstallSteps::m_strWinnowDefsPackage,
                                  &CRemovalFields::m_strWinnowDefsPackage);
}

bool CInstallSteps::MIPYLONDownloadInstallerNow() {
    DownloadOrder order{"MIPYLONDownloadInstallerNow",
                        "SoftwareInstaller",
                        "SoftwareInstaller",
                        m_app.m_strInstallerRequestVersion,
                        m_app.m_strInstallerRequestVersion,
                        ContinueOnlyCallback};
    order.installer = true;
    order.checkedHere = true;
    const DownloadResult result = Download(*this, order);
    // A failed transfer, or a success whose file is missing, returns result.ok as it is, without
    // the signature check and without storing any path.
    if (!result.ok || !FileExists(result.path)) {
        return result.ok;
    }
    // Only a file that passes the check is made runnable and recorded, both as the app's setup to
    // start and as this step's installer.
    if (!CVInstallHelper::VerifyEmbeddedSignature(result.path)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, Context(order.routine).c_str(),
                   "Could not verify signature of download file.");
        // A setup that fails the check is never run: it goes at once.
        platform::CUserFileAccess access;
        ::unlink(result.path.c_str());
        return false;
    }
    MakeRunnable(result.path);
    m_app.m_strInstallAppPath = result.path;
    m_strInstallerPath = result.path;
    return true;
}

// Asks for the SDK manifest and, only if that query succeeds, the definitions manifest. Both sizes
// are set only when both manifests parse and both packages are complete. Step 2 then downloads
// only when a size is above zero.
bool CInstallSteps::MIPYLONGetWINNOWManifestsNow() {
    const std::string context = Context("MIPYLONGetWINNOWManifestsNow");
    // 1. and 2.
    std::string sdkReply;
    std::string defsReply;
    uint32_t status = 0;
    bool result = RequestManifest(
        m_app, WorkerManifestUrl(m_app, "WINNOWSDK", m_app.m_strInstalledVersion, "0"), sdkReply,
        status);
    if (!result) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "Error getting WINNOW binary manifest. Errocode: %d.", static_cast<int>(status));
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Reporting success getting WINNOW binary manifest.");
        result = RequestManifest(
            m_app, WorkerManifestUrl(m_app, "WINNOWDefXML", m_app.m_strInstalledVersion, "0"),
            defsReply, status);
        if (result) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                       "Reporting success getting WINNOW definitions manifest.");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                       "Error getting WINNOW definitions manifest. Errocode: %d.",
                       static_cast<int>(status));
        }
    }
    // When either reply is empty, the query's result is returned and the sizes stay as they were.
    // A failed SDK query always ends here, because the definitions reply is then never filled.
    if (sdkReply.empty() || defsReply.empty()) {
        return result;
    }

    // 3.
    KvXmlPylonManifest::CPylonPackage sdk;
    if (!ReadFirstPackage(
            sdkReply,
            "Failed to deserialize PYLON WINNOWSDK manifest XML; errorCode=<%d>, errorMsg=<%s>",
            "Successfully deserialized PYLON WINNOWSDK manifest XML.", context, sdk)) {
        // A manifest that does not parse returns false and leaves the sizes unchanged.
        return false;
    }
    // An incomplete SDK package zeroes both sizes yet returns true, so step 2 finds nothing to
    // download and fails there.
    if (!sdk.IsComplete()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "No WINNOWSDK available");
        m_nWinnowSdkSize = 0;
        m_nWinnowDefsSize = 0;
        return true;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "WINNOWSDK is available; size=<%d>",
               static_cast<int>(sdk.m_nFileSize));

    // 4.
    KvXmlPylonManifest::CPylonPackage defs;
    if (!ReadFirstPackage(
            defsReply,
            "Failed to deserialize PYLON WINNOWDefXML manifest XML; errorCode=<%d>, errorMsg=<%s>",
            "Successfully deserialized PYLON WINNOWDefXML manifest XML.", context, defs)) {
        return false;
    }
    if (!defs.IsComplete()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "No WINNOWDefXML available");
        m_nWinnowSdkSize = 0;
        m_nWinnowDefsSize = 0;
        return true;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "WINNOWDefXML is available; size=<%d>",
               static_cast<int>(defs.m_nFileSize));
    // From here on both packages are complete. The result can still be false when the definitions
    // query failed but its reply was filled.
    m_nWinnowSdkSize = sdk.m_nFileSize;
    m_nWinnowDefsSize = defs.m_nFileSize;
    return result;
}

bool CInstallSteps::MIPYLONGetInstallerManifestsNow() {
    const std::string context = Context("MIPYLONGetInstallerManifestsNow");
    // 1.
    std::string reply;
    uint32_t status = 0;
    // The installer query always asks with versions "0" and "0", whatever is installed.
    const bool result = RequestManifest(
        m_app, WorkerManifestUrl(m_app, "SoftwareInstaller", "0", "0"), reply, status);
    if (result) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Reporting success getting PYLON SoftwareInstaller binary manifest.");
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "Error getting PYLON SoftwareInstaller binary manifest. Errocode: %d.",
                   static_cast<int>(status));
    }

    // 2.
    if (reply.empty()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "No new SoftwareInstaller is available.");
        m_nInstallerSize = 0;
        return result;
    }

    // 3.
    KvXmlPylonManifest::CPylon manifest;
    long code = 0;
    std::string errorText;
    if (!KvXml::UnmarshalFromBytes(manifest, reply.data(), reply.size(), &code, &errorText)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "Failed to deserialize PYLON SoftwareInstaller manifest XML; errorCode=<%d>, "
                   "errorMsg=<%s>",
                   static_cast<int>(code), errorText.c_str());
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
               "Successfully deserialized PYLON SoftwareInstaller manifest XML.");

    // 4.
    fs::path setupFolder;
    const bool haveFolder = m_app.GetSetupFolder(setupFolder);
    int size = 0;
    for (const auto& package : manifest.m_PylonPackage) {
        const std::string& url = package.m_strURL;
        // The version is the text between the URL's last '-' and its last '.'. For example,
        // ".../setup-2.10.exe" gives "2.10".
        const size_t dash = url.rfind('-');
        const size_t dot = url.rfind('.');
        // URLs without a '-' or a '.', or whose last '.' comes before their last '-', are skipped.
        if (dash == std::string::npos || dot == std::string::npos || dot < dash) {
            continue;
        }
        // Plain character order, not the dotted-version comparison.
        const std::string version = url.substr(dash + 1, dot - dash - 1);
        // Character order makes "2.10" lower than "2.9", because '1' sorts before '9'. The newest
        // version is raised by each accepted package, so a later package must beat an earlier one.
        if (!(version > m_app.m_strNewestInstallerVersion)) {
            continue;
        }
        const size_t slash = url.rfind('/');
        // If the file named by the URL's last segment is already in the setup folder and passes
        // the signature check, it becomes the setup to relaunch at exit and the loop stops. The
        // size keeps the value of any earlier accepted package, 0 when there is none.
        if (slash != std::string::npos && haveFolder) {
            const fs::path present = setupFolder / url.substr(slash + 1);
            if (FileExists(present.string()) && CVInstallHelper::VerifyEmbeddedSignature(present)) {
                MakeRunnable(present.string());
                m_app.m_strInstallAppPath = present.string();
                m_app.m_bRelaunchAtExit = true;
                break;
            }
        }
        // The accepted package's URL, size and version are recorded, so after the loop they are
        // those of the last package accepted.
        m_strInstallerUrl = url;
        size = package.m_nFileSize;
        m_app.m_strNewestInstallerVersion = version;
        std::string packageVersion = package.m_strPackageVersion;
        // The last character of the package version is dropped: "1234" becomes "123", and an empty
        // version stays empty.
        if (!packageVersion.empty()) {
            packageVersion.pop_back();
        }
        m_app.m_strInstallerRequestVersion = packageVersion;
    }

    // 5.
    m_nInstallerSize = size;
    if (size < 1) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "No new SoftwareInstaller is available.");
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "SoftwareInstaller is available; size=<%d>", size);
    }
    return result;
}
