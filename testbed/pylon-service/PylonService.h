#pragma once

// The update service stand-in: answers the service's request page with
// manifests from a fixture folder or set by a test, serves the packages with
// their real MD5 and size (and byte ranges of them, with the MD5 as their
// entity tag), can inject faults, records every request, and
// accepts telemetry uploads. Runs in-process (tests) or as the pylon-service
// program (the demo).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testbed {

struct ServiceOptions {
    // A folder with packages/<file> and manifests/[<product>/]<package>.xml or
    // manifests/[<product>/]<package>/<requestor version>.xml; may be empty.
    std::filesystem::path fixtureDir;
    // With both set the service speaks HTTPS.
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    std::string host = "127.0.0.1";
    int port = 0; // 0: the system chooses
};

// One request as the service received it.
struct ServiceRequest {
    std::string method;
    std::string path;
    std::string target; // path with its query, as sent
    std::multimap<std::string, std::string> query;
    // The request's headers, names in lower case.
    std::multimap<std::string, std::string> headers;
    std::string body;
    // A package request's answer: its status and the body bytes that went
    // out on the wire (filled in while the answer is sent).
    int status = 0;
    std::size_t bytesSent = 0;

    std::string Param(const std::string& name) const;
    bool HasParam(const std::string& name) const;
    // The first value of a header (its name in any case); empty when absent.
    std::string Header(const std::string& name) const;
};

// What a package download does besides sending the file. Offsets count
// bytes of the file, wherever the answer starts (a range request starts
// later).
struct PackageFault {
    int status = 0;                         // answer with this status and no file (0: none)
    int statusTimes = 0;                    // ... for this many requests, then serve (0: always)
    std::size_t pieceSize = 0;              // send in pieces of this size ...
    int piecePauseMs = 0;                   // ... with this pause after each
    std::optional<std::size_t> cutAfter;    // close every connection at this offset
    std::vector<std::size_t> cutOnceAt;     // close the connection at each offset, once each
    std::optional<std::size_t> stallAt;     // send nothing at this offset ...
    int stallMs = 0;                        // ... for this long, once
    bool refuseRanges = false;              // ignore Range: always the whole file
    bool endless = false;                   // send bytes without end (chunked)
    bool wrongMd5 = false;                  // the manifest states an MD5 that does not match
    std::optional<std::string> manifestMd5; // the manifest states this MD5 text
    std::optional<int32_t> manifestSize;    // the manifest states this FileSize
};

struct PackageInfo {
    std::string name;
    std::string url;
    std::string md5; // upper-case hex
    int64_t size = 0;
};

// One package of a manifest built by BuildManifest.
struct ManifestEntry {
    std::string package; // a package added to the service
    std::string minVersion;
    std::string packageVersion;
    bool incremental = false;
    std::string packageTypeData; // empty: the attribute is left out
    bool lowerCaseMd5 = false;
};

inline ManifestEntry Entry(std::string package, std::string minVersion, std::string packageVersion,
                           bool incremental, std::string packageTypeData = "",
                           bool lowerCaseMd5 = false) {
    ManifestEntry entry;
    entry.package = std::move(package);
    entry.minVersion = std::move(minVersion);
    entry.packageVersion = std::move(packageVersion);
    entry.incremental = incremental;
    entry.packageTypeData = std::move(packageTypeData);
    entry.lowerCaseMd5 = lowerCaseMd5;
    return entry;
}

// A manifest template: ${URL:name}, ${MD5:name} and ${SIZE:name} are filled
// in from the service's packages when the manifest is served; ${BASE} is the
// service's root URL.
std::string BuildManifest(const std::vector<ManifestEntry>& entries);

class PylonService {
public:
    // Starts serving; throws std::runtime_error when the port cannot be bound.
    explicit PylonService(ServiceOptions options = {});
    ~PylonService();
    PylonService(const PylonService&) = delete;
    PylonService& operator=(const PylonService&) = delete;

    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or https).
    std::string Root() const;
    // The request page the client's base URL names.
    std::string BaseUrl() const { return Root() + kRequestPath; }
    std::string TelemetryUrl() const { return Root() + kTelemetryPath + "?"; }

    static constexpr const char* kRequestPath = "/pylon/request.aspx";
    static constexpr const char* kPackagePrefix = "/packages/";
    static constexpr const char* kTelemetryPath =
        "/SentryNetRestService/SendFileService.svc/SentryNetTransferFile";

    PackageInfo AddPackage(const std::string& name, const std::string& bytes);
    PackageInfo AddPackageFile(const std::string& name, const std::filesystem::path& file);
    PackageInfo Package(const std::string& name) const;

    // The manifest for a product and package (compared without case) and a
    // requestor version ("*": any version without a manifest of its own;
    // product -1: any product).
    void SetManifest(int product, const std::string& package, const std::string& requestorVersion,
                     const std::string& manifestTemplate);
    void ClearManifests();

    // The request page answers every request with this status (0: normal).
    void SetRequestStatus(int status);
    void SetPackageFault(const std::string& name, PackageFault fault);
    // Requests for a package's manifest (compared without case) get their
    // answer only once it is released, or the service stops: a test sees
    // the program waiting for it before the answer moves the program on.
    void HoldManifest(const std::string& package);
    void ReleaseManifest(const std::string& package);

    std::vector<ServiceRequest> Requests() const;
    // Forgets the requests received so far.
    void ClearRequests();
    // Requests to the request page only.
    std::vector<ServiceRequest> PageRequests() const;
    std::vector<ServiceRequest> PackageRequests() const;
    // The updateResult values of the status reports received (unescaped).
    std::vector<std::string> StatusReports() const;
    std::vector<std::string> TelemetryUploads() const;

    void Stop();

private:
    struct Impl;
    struct StoredPackage {
        PackageInfo info;
        std::string bytes;
        std::filesystem::path file; // when served from a file
    };
    void LoadFixtures(const std::filesystem::path& folder);
    // The answer to the request with this index, as it goes out.
    void NoteStatus(std::size_t index, int status);
    void NoteBytes(std::size_t index, std::size_t bytes);
    std::string ExpandTemplate(const std::string& text) const;
    std::optional<std::string> FindManifest(const ServiceRequest& request) const;

    ServiceOptions m_options;
    int m_port = 0;
    bool m_https = false;

    mutable std::mutex m_mutex;
    std::map<std::string, StoredPackage> m_packages;
    std::map<std::string, PackageFault> m_faults;
    std::map<std::string, std::string> m_manifests; // key: product|package|version
    int m_requestStatus = 0;
    std::set<std::string> m_heldManifests; // lower case
    std::vector<ServiceRequest> m_requests;

    std::unique_ptr<Impl> m_impl;
};

// The MD5 of bytes or of a file as upper-case hex.
std::string Md5Hex(const std::string& bytes);
std::string Md5HexOfFile(const std::filesystem::path& file);

} // namespace testbed
