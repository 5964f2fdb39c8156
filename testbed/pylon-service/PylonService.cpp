/*
 * Runs an HTTP or HTTPS server on its own thread that answers manifest requests, package downloads
 * and telemetry posts, and keeps a record of every request it receives. Tests set it up through
 * setters for packages, manifest templates, holds and faults, which share m_mutex with the
 * handlers. The pre-routing handler records each request and stores its index in a thread-local,
 * which the package handler and its content provider then use to note the status and the bytes
 * sent. Manifests are stored as templates and expanded when answered, filling ${URL:..},
 * ${MD5:..}, ${md5:..}, ${SIZE:..} and ${BASE} from the stored packages and faults. The
 * constructor binds the port and starts listening; Stop, which the destructor also calls, releases
 * held manifests and joins the thread.
 */
#include "testbed/pylon-service/PylonService.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

namespace {

// A file mapped for reading, whole; empty when it cannot be.
struct MappedFile {
    // Maps the whole file read-only. A file that cannot be opened or stat'd, is empty, or fails to
    // map leaves data null and size zero, so readers must check size before reading. The
    // descriptor is closed once mapping is done, because the mapping stays valid until munmap.
    explicit MappedFile(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // An empty file is never mapped, because mmap rejects a length of zero.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* map =
                ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                ::madvise(map, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
                data = static_cast<const char*>(map);
                size = static_cast<std::size_t>(st.st_size);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Only a mapping that succeeded is unmapped.
    ~MappedFile() {
        if (data != nullptr) {
            ::munmap(const_cast<char*>(data), size);
        }
    }
    // Copying is deleted so that two objects can never unmap the same region.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data = nullptr;
    std::size_t size = 0;
};

// Each byte is passed to tolower as unsigned char, because a negative char value is not a valid
// argument to tolower.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Only the package is lowercased, so package lookups ignore case while product and version must
// match exactly; ("12", "AbC", "1.0") gives "12|abc|1.0".
std::string ManifestKey(const std::string& product, const std::string& package,
                        const std::string& version) {
    return product + "|" + Lower(package) + "|" + version;
}

// Wraps one OpenSSL digest context. Hex finalizes that context, so each Md5 object yields a single
// digest.
class Md5 {
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) {
        if (m_ctx == nullptr || EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) != 1) {
            throw std::runtime_error("MD5 unavailable");
        }
    }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void Update(const char* data, std::size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    // Each digest byte becomes two uppercase hex digits, high nibble first: 0x3F gives "3F", and
    // the 16 bytes of an MD5 give 32 characters.
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &length);
        static const char kHex[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned i = 0; i < length; ++i) {
            hex += kHex[digest[i] >> 4];
            hex += kHex[digest[i] & 15];
        }
        return hex;
    }

private:
    EVP_MD_CTX* m_ctx;
};

// Percent-decoding of a query value as the service reads it.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it, so "a%2Cb" gives "a,b" while "100%"
        // stays as it is; '+' is never turned into a blank.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The raw value of a query parameter in a target (httplib decodes '+' as a
// blank; the reports are read as sent).
std::optional<std::string> RawParam(const std::string& target, const std::string& name) {
    // Scans the pairs after the first '?', splitting them on '&', and returns the first pair whose
    // name matches. A name with no '=' yields an empty string, and an absent name yields nullopt.
    // For the target "/x?a=1&b=2%2B" and the name "b", the result is the still-escaped "2%2B".
    const auto question = target.find('?');
    if (question == std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = question + 1;
    while (start <= target.size()) {
        auto end = target.find('&', start);
        if (end == std::string::npos) {
            end = target.size();
        }
        const std::string pair = target.substr(start, end - start);
        const auto equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        }
        // After the last pair, start becomes size + 1 and the loop ends. The "<=" in the loop
        // condition still lets an empty pair after a trailing '&' be examined.
        start = end + 1;
    }
    return std::nullopt;
}

// The request the calling server thread is answering: the library runs the
// pre-routing handler, the route's handler and the body's provider of one
// request on one thread.
thread_local std::size_t t_requestIndex = 0;

} // namespace

// Indices outside the record list are ignored. ClearRequests keeps the list's length, so indices
// of requests still being answered stay valid.
void PylonService::NoteStatus(std::size_t index, int status) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (index < m_requests.size()) {
        m_requests[index].status = status;
    }
}

// Adds rather than sets, because a body is sent in many pieces.
void PylonService::NoteBytes(std::size_t index, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (index < m_requests.size()) {
        m_requests[index].bytesSent += bytes;
    }
}

std::string Md5Hex(const std::string& bytes) {
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.Hex();
}

// Reads in 1 MiB blocks. The last read is partial, and gcount gives the bytes it actually read;
// the loop ends once a read hits end of file. Throws when the file cannot be opened.
std::string Md5HexOfFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    Md5 md5;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        md5.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return md5.Hex();
}

// An absent parameter and an empty one both give an empty string; HasParam tells them apart.
std::string ServiceRequest::Param(const std::string& name) const {
    const auto it = query.find(name);
    return it != query.end() ? it->second : std::string();
}

bool ServiceRequest::HasParam(const std::string& name) const {
    return query.count(name) != 0;
}

// Headers are stored lowercased by the pre-routing handler, so lowercasing the name here makes
// lookups ignore case.
std::string ServiceRequest::Header(const std::string& name) const {
    const auto it = headers.find(Lower(name));
    return it != headers.end() ? it->second : std::string();
}

// Each entry becomes a PylonPackage element whose URL, MD5 and FileSize are ${...} fields, which
// ExpandTemplate fills when the manifest is answered. lowerCaseMd5 selects ${md5:..}, which
// ExpandTemplate lowercases. PackageTypeData is written only when it is non-empty.
std::string BuildManifest(const std::vector<ManifestEntry>& entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Pylon>\n";
    for (const ManifestEntry& e : entries) {
        xml += "  <PylonPackage MinVersion=\"" + e.minVersion + "\" PackageVersion=\"" +
               e.packageVersion + "\" URL=\"${URL:" + e.package + "}\" MD5=\"" +
               (e.lowerCaseMd5 ? "${md5:" : "${MD5:") + e.package +
               "}\" FileSize=\"${SIZE:" + e.package +
               "}\" ReleaseDate=\"2024-05-01\" IsIncrementalPackage=\"" +
               (e.incremental ? "1" : "0") + "\">\n";
        xml += "    <PylonPackageType PackageType=\"Defs\" Language=\"EN\"";
        if (!e.packageTypeData.empty()) {
            xml += " PackageTypeData=\"" + e.packageTypeData + "\"";
        }
        xml += "/>\n  </PylonPackage>\n";
    }
    xml += "</Pylon>\n";
    return xml;
}

// The stopping flag is read by the content providers and by the manifest wait, so a stop ends both
// streaming and held answers.
struct PylonService::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Signalled when a held manifest is released or the service stops.
    std::condition_variable released;
};

// The order matters: validate the server, load fixtures, install handlers, bind, then listen on a
// separate thread and wait for the loop to run.
PylonService::PylonService(ServiceOptions options)
    : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {
    // A client that drops a connection while a body is sent must not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // HTTPS is used only when both a certificate file and a key file are given.
    m_https = !m_options.certFile.empty() && !m_options.keyFile.empty();
    if (m_https) {
        m_impl->server = std::make_unique<httplib::SSLServer>(m_options.certFile.c_str(),
                                                              m_options.keyFile.c_str());
    } else {
        m_impl->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *m_impl->server;
    if (!server.is_valid()) {
        throw std::runtime_error("pylon service: the server cannot start (certificate?)");
    }
    // Fixtures are loaded before the port is bound, so Root() is not final yet; this is why
    // Package and ExpandTemplate rebuild URLs from Root on every call.
    if (!m_options.fixtureDir.empty()) {
        LoadFixtures(m_options.fixtureDir);
    }

    // Records every request before routing, including ones that end in a 404. Returning Unhandled
    // lets routing go on to the matching handler.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        ServiceRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        for (const auto& [key, value] : req.params) {
            recorded.query.emplace(key, value);
        }
        for (const auto& [name, value] : req.headers) {
            recorded.headers.emplace(Lower(name), value);
        }
        recorded.body = req.body;
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The index is taken under the lock, so it equals the position of the record pushed on the
        // next line.
        t_requestIndex = m_requests.size();
        m_requests.push_back(std::move(recorded));
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get(kRequestPath, [this](const httplib::Request& req, httplib::Response& res) {
        int status = 0;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            status = m_requestStatus;
        }
        // A non-zero m_requestStatus answers every GET on this path with that status, status
        // reports included.
        if (status != 0) {
            res.status = status;
            res.set_content("fault", "text/plain");
            return;
        }
        ServiceRequest request;
        request.target = req.target;
        for (const auto& [key, value] : req.params) {
            request.query.emplace(key, value);
        }
        // Only getmanifest=1 gets a manifest; any other GET on this path gets an empty body.
        if (request.Param("getmanifest") != "1") {
            // A status report or a request outside manifest mode.
            res.set_content("", "text/plain");
            return;
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Blocks while the lowercased package is held. The predicate is re-checked on each
            // notify, and stopping ends the wait.
            m_impl->released.wait(lock, [&] {
                return m_impl->stopping ||
                       !m_heldManifests.contains(Lower(request.Param("package")));
            });
        }
        // When no manifest matches, the answer is an empty text/xml body with the default status.
        const auto manifest = FindManifest(request);
        res.set_content(manifest ? ExpandTemplate(*manifest) : std::string(), "text/xml");
    });

    server.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        const std::size_t index = t_requestIndex;
        // The answer is this handler's own: the library's range handling
        // would cut a range out of the range sent here.
        const_cast<httplib::Request&>(req).ranges.clear();
        StoredPackage package;
        PackageFault fault;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_packages.find(name);
            if (it == m_packages.end()) {
                res.status = 404;
                NoteStatus(index, 404);
                return;
            }
            package = it->second;
            // The fault is copied for this answer. For example, status 503 with statusTimes 2
            // fails the next two requests and then resets the status to 0. With statusTimes 0, a
            // non-zero status fails every request.
            if (const auto f = m_faults.find(name); f != m_faults.end()) {
                fault = f->second;
                if (f->second.status != 0 && f->second.statusTimes > 0 &&
                    --f->second.statusTimes == 0) {
                    f->second.status = 0; // this was the last faulty answer
                }
            }
        }
        if (fault.status != 0) {
            res.status = fault.status;
            res.set_content("fault", "text/plain");
            NoteStatus(index, fault.status);
            return;
        }
        std::atomic<bool>& stopping = m_impl->stopping;
        // Streams 64 KiB blocks of 'x' with no length until the client drops or the service stops.
        if (fault.endless) {
            NoteStatus(index, 200);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, index, &stopping](std::size_t, httplib::DataSink& sink) {
                    static const std::string block(64 * 1024, 'x');
                    if (stopping || !sink.write(block.data(), block.size())) {
                        return false;
                    }
                    NoteBytes(index, block.size());
                    return true;
                });
            return;
        }
        const auto size = static_cast<std::size_t>(package.info.size);
        const std::string etag = "\"" + package.info.md5 + "\"";
        // A range "bytes=N-" or "bytes=N-M", honoured unless ranges are
        // refused or an If-Range names another version of the file.
        std::size_t start = 0;
        std::size_t end = size;
        if (!fault.refuseRanges) {
            res.set_header("Accept-Ranges", "bytes");
            res.set_header("ETag", etag);
            const std::string range = req.get_header_value("Range");
            const std::string ifRange = req.get_header_value("If-Range");
            std::smatch match;
            // With a size of 1000: "bytes=100-" gives start 100, end 1000 and "bytes
            // 100-999/1000"; "bytes=900-2000" clamps end to 1000; "bytes=1000-" gives a 416. A
            // suffix form such as "bytes=-500" does not match, so the whole file is sent with a
            // 200.
            if (!range.empty() && (ifRange.empty() || ifRange == etag) &&
                std::regex_match(range, match, std::regex(R"(bytes=(\d+)-(\d*))"))) {
                start = std::stoull(match[1].str());
                if (match[2].length() > 0) {
                    end = std::min(size, static_cast<std::size_t>(std::stoull(match[2].str())) + 1);
                }
                if (start >= size || start >= end) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    NoteStatus(index, 416);
                    return;
                }
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(end - 1) + "/" +
                                                    std::to_string(size));
            }
        }
        // Records 206 for a range answer and 200 otherwise.
        NoteStatus(index, res.status == 206 ? 206 : 200);
        // The faults this answer meets are taken from the package's list, so
        // that a fault meant once happens once.
        std::optional<std::size_t> cut = fault.cutAfter;
        std::optional<std::size_t> stall;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto f = m_faults.find(name); f != m_faults.end()) {
                auto& once = f->second.cutOnceAt;
                const auto hit = std::find_if(once.begin(), once.end(), [&](std::size_t at) {
                    return at >= start && at < end;
                });
                if (hit != once.end()) {
                    cut = cut ? std::min(*cut, *hit) : *hit;
                    once.erase(hit);
                }
                if (f->second.stallAt && *f->second.stallAt >= start && *f->second.stallAt < end) {
                    stall = f->second.stallAt;
                    f->second.stallAt.reset();
                }
            }
        }
        // A package kept in a file is sent from a mapping of it: the stand-in
        // should cost the machine as little as a distant server would.
        auto file = package.file.empty() ? nullptr : std::make_shared<MappedFile>(package.file);
        // Shared and mutable across provider calls, so the stall happens once per answer.
        auto stalled = std::make_shared<bool>(false);
        // The offset is relative to the start of the body; returning false aborts the transfer.
        res.set_content_provider(
            end - start, "application/octet-stream",
            [this, index, package, fault, file, start, cut, stall, stalled,
             &stopping](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (stopping) {
                    return false;
                }
                const std::size_t at = start + offset; // the offset in the file
                // Pieces are at most 256 KiB, and smaller when pieceSize is set.
                std::size_t limit = std::min<std::size_t>(length, 256 * 1024);
                if (fault.pieceSize != 0) {
                    limit = std::min(limit, fault.pieceSize);
                }
                // The cut is exact. With a cut at 500, the piece from 0 is clipped to 500 bytes
                // and the call at 500 returns false, so the client gets fewer bytes than the
                // announced length.
                if (cut) {
                    if (at >= *cut) {
                        return false;
                    }
                    limit = std::min(limit, *cut - at);
                }
                // Pieces before the stall offset are clipped to end at it. When a piece reaches
                // it, the provider sleeps stallMs in 10 ms steps, watching stopping, and then goes
                // on sending.
                if (stall && !*stalled) {
                    if (at >= *stall) {
                        *stalled = true;
                        const auto until = std::chrono::steady_clock::now() +
                                           std::chrono::milliseconds(fault.stallMs);
                        while (!stopping && std::chrono::steady_clock::now() < until) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                    } else {
                        limit = std::min(limit, *stall - at);
                    }
                }
                bool written = false;
                // A file-backed piece is written only when it lies inside the mapping; otherwise
                // written stays false and the body ends.
                if (!file) {
                    written = sink.write(package.bytes.data() + at, limit);
                } else if (at + limit <= file->size) {
                    written = sink.write(file->data + at, limit);
                }
                if (written) {
                    NoteBytes(index, limit);
                }
                // The pause follows each piece, which slows the overall delivery.
                if (written && fault.piecePauseMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault.piecePauseMs));
                }
                return written;
            });
    });

    // Answers any post with an empty body; the body itself is kept by the pre-routing record.
    server.Post(kTelemetryPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "text/plain");
    });

    // Port 0 asks for any free port. A result that is not positive means the bind failed.
    m_port = m_options.port == 0
                 ? server.bind_to_any_port(m_options.host)
                 : (server.bind_to_port(m_options.host, m_options.port) ? m_options.port : -1);
    if (m_port <= 0) {
        throw std::runtime_error("pylon service: cannot bind " + m_options.host);
    }
    // The socket listens from the bind on; connections wait in its backlog
    // until the thread accepts them.
    m_impl->thread = std::thread([&server] { server.listen_after_bind(); });
    // The server ignores a stop that comes before its loop runs; wait for
    // the loop, so that stopping right after the start cannot hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits at most 10 seconds; if the loop never starts, the constructor returns anyway.
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PylonService::~PylonService() {
    Stop();
}

// Sets stopping under the lock, so a manifest waiter cannot miss it between its check and its
// wait. A second call finds the thread already joined and skips the join.
void PylonService::Stop() {
    if (!m_impl || !m_impl->server) {
        return;
    }
    {
        // A held answer is let go, so that its handler can end.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_impl->stopping = true;
    }
    m_impl->released.notify_all();
    m_impl->server->stop();
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
}

std::string PylonService::Root() const {
    return std::string(m_https ? "https" : "http") + "://" + m_options.host + ":" +
           std::to_string(m_port);
}

// Replaces any package of the same name. The MD5 is uppercase hex, and the URL reflects Root() at
// the time of the call.
PackageInfo PylonService::AddPackage(const std::string& name, const std::string& bytes) {
    StoredPackage package;
    package.info = {name, Root() + kPackagePrefix + name, Md5Hex(bytes),
                    static_cast<int64_t>(bytes.size())};
    package.bytes = bytes;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_packages[name] = package;
    return package.info;
}

// The MD5 and size are computed once here, while the body is mapped from the file on each
// download.
PackageInfo PylonService::AddPackageFile(const std::string& name, const fs::path& file) {
    StoredPackage package;
    package.info = {name, Root() + kPackagePrefix + name, Md5HexOfFile(file),
                    static_cast<int64_t>(fs::file_size(file))};
    package.file = file;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_packages[name] = package;
    return package.info;
}

// The URL is rebuilt because fixture packages are added before the port is known.
PackageInfo PylonService::Package(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_packages.find(name);
    if (it == m_packages.end()) {
        throw std::runtime_error("pylon service: no package " + name);
    }
    PackageInfo info = it->second.info;
    info.url = Root() + kPackagePrefix + name;
    return info;
}

// A negative product is stored as "*". A requestorVersion of "*" matches any version through
// FindManifest's fallback.
void PylonService::SetManifest(int product, const std::string& package,
                               const std::string& requestorVersion,
                               const std::string& manifestTemplate) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_manifests[ManifestKey(product < 0 ? "*" : std::to_string(product), package,
                            requestorVersion)] = manifestTemplate;
}

void PylonService::ClearManifests() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_manifests.clear();
}

// A status of 0 turns the fault off.
void PylonService::SetRequestStatus(int status) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_requestStatus = status;
}

// Holds are case-insensitive and last until ReleaseManifest or Stop.
void PylonService::HoldManifest(const std::string& package) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_heldManifests.insert(Lower(package));
}

// Notifies after unlocking; each waiter re-checks its own package.
void PylonService::ReleaseManifest(const std::string& package) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_heldManifests.erase(Lower(package));
    }
    m_impl->released.notify_all();
}

// Replaces the whole fault, so cutOnceAt and stallAt entries that were already consumed are
// restored.
void PylonService::SetPackageFault(const std::string& name, PackageFault fault) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[name] = fault;
}

// Cleared records have an empty method and are skipped.
std::vector<ServiceRequest> PylonService::Requests() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ServiceRequest> requests;
    for (const auto& request : m_requests) {
        if (!request.method.empty()) {
            requests.push_back(request);
        }
    }
    return requests;
}

// Blanks each record instead of erasing it, so the indices held by handlers still in flight stay
// in range.
void PylonService::ClearRequests() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A request still being answered keeps its index: only its record goes.
    for (auto& request : m_requests) {
        request = ServiceRequest();
    }
}

std::vector<ServiceRequest> PylonService::PageRequests() const {
    std::vector<ServiceRequest> page;
    for (auto& request : Requests()) {
        if (request.path == kRequestPath) {
            page.push_back(request);
        }
    }
    return page;
}

std::vector<ServiceRequest> PylonService::PackageRequests() const {
    std::vector<ServiceRequest> packages;
    for (auto& request : Requests()) {
        // Matches by prefix, so every package name counts.
        if (request.path.rfind(kPackagePrefix, 0) == 0) {
            packages.push_back(request);
        }
    }
    return packages;
}

// Reads the raw target rather than the parsed query, so a '+' stays a '+' and only percent escapes
// are decoded.
std::vector<std::string> PylonService::StatusReports() const {
    std::vector<std::string> reports;
    for (const auto& request : PageRequests()) {
        if (const auto raw = RawParam(request.target, "updateResult")) {
            reports.push_back(Unescape(*raw));
        }
    }
    return reports;
}

std::vector<std::string> PylonService::TelemetryUploads() const {
    std::vector<std::string> uploads;
    for (const auto& request : Requests()) {
        if (request.method == "POST" && request.path == kTelemetryPath) {
            uploads.push_back(request.body);
        }
    }
    return uploads;
}

// Tries the keys in the order exact product and version, product with "*", "*" with version, then
// "*" with "*". For product 5 and version 2.0 with only "*|pkg|2.0" stored, the third key matches.
std::optional<std::string> PylonService::FindManifest(const ServiceRequest& request) const {
    const std::string product = request.Param("product");
    const std::string package = request.Param("package");
    const std::string version = request.Param("requestorpackageversion");
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& p : {product, std::string("*")}) {
        for (const std::string& v : {version, std::string("*")}) {
            if (const auto it = m_manifests.find(ManifestKey(p, package, v));
                it != m_manifests.end()) {
                return it->second;
            }
        }
    }
    return std::nullopt;
}

// Copies text up to each ${kind:name}. A field without a closing brace ends expansion and copies
// the rest as is, a field naming an unknown package is kept verbatim, and an unknown kind for a
// known package produces nothing. The lock is taken for each field, so the caller must not hold
// m_mutex.
std::string PylonService::ExpandTemplate(const std::string& text) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find("${", pos);
        if (start == std::string::npos) {
            out += text.substr(pos);
            break;
        }
        const auto end = text.find('}', start);
        if (end == std::string::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, start - pos);
        const std::string field = text.substr(start + 2, end - start - 2);
        const auto colon = field.find(':');
        const std::string kind = field.substr(0, colon);
        const std::string name = colon == std::string::npos ? "" : field.substr(colon + 1);
        if (kind == "BASE") {
            out += Root();
        } else {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_packages.find(name);
            const auto fault = m_faults.find(name);
            if (it == m_packages.end()) {
                out += text.substr(start, end - start + 1);
            } else if (kind == "URL") {
                // Fixture packages are loaded before the port is known.
                out += Root() + kPackagePrefix + name;
            } else if (kind == "MD5" || kind == "md5") {
                std::string md5 = it->second.info.md5;
                // wrongMd5 reverses the digest, and manifestMd5, applied after it, overrides both.
                if (fault != m_faults.end() && fault->second.wrongMd5) {
                    std::reverse(md5.begin(), md5.end());
                }
                if (fault != m_faults.end() && fault->second.manifestMd5) {
                    md5 = *fault->second.manifestMd5;
                }
                out += kind == "md5" ? Lower(md5) : md5;
            } else if (kind == "SIZE") {
                if (fault != m_faults.end() && fault->second.manifestSize) {
                    out += std::to_string(*fault->second.manifestSize);
                } else {
                    out += std::to_string(it->second.info.size);
                }
            }
        }
        pos = end + 1;
    }
    return out;
}

void PylonService::LoadFixtures(const fs::path& folder) {
    std::error_code ec;
    // Package files are named by their file name. A missing directory only sets ec, and it is then
    // skipped.
    for (const auto& entry : fs::directory_iterator(folder / "packages", ec)) {
        if (entry.is_regular_file()) {
            AddPackageFile(entry.path().filename().string(), entry.path());
        }
    }
    const fs::path manifests = folder / "manifests";
    for (const auto& entry : fs::recursive_directory_iterator(manifests, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".xml") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // manifests/<package>.xml, manifests/<product>/<package>.xml or
        // manifests/<product>/<package>/<version>.xml.
        const fs::path relative = fs::relative(entry.path(), manifests, ec);
        std::vector<std::string> parts;
        for (const auto& part : relative) {
            parts.push_back(part.string());
        }
        const std::string stem = entry.path().stem().string();
        const std::lock_guard<std::mutex> lock(m_mutex);
        // manifests/foo.xml gives "*|foo|*", manifests/7/foo.xml gives "7|foo|*", and
        // manifests/7/foo/1.2.xml gives "7|foo|1.2". Deeper files are ignored.
        if (parts.size() == 1) {
            m_manifests[ManifestKey("*", stem, "*")] = text;
        } else if (parts.size() == 2) {
            m_manifests[ManifestKey(parts[0], stem, "*")] = text;
        } else if (parts.size() == 3) {
            m_manifests[ManifestKey(parts[0], parts[1], stem)] = text;
        }
    }
}

} // namespace testbed
