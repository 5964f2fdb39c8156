#pragma once

// A loopback HTTP or HTTPS server for tests. It runs inside the test process
// on a port the system chooses, answers as each test scripts it and records
// every request it received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombra::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path with query, or the absolute form a proxy client sends
    std::string path;   // the target without its query
    std::vector<std::pair<std::string, std::string>> headers; // sorted by name
    std::string body;

    // The first value of a header (names compare without case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// How the server answers one request. The fault fields combine with the body:
// the server first waits headerDelay, then sends the status line and the
// headers (Content-Length is the full body size unless chunked), then the body.
struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "text/plain";

    // Wait this long before the status line is sent.
    std::chrono::milliseconds headerDelay{0};
    // Send the body in pieces of this size with a pause after each; 0 sends it at once.
    std::size_t pieceSize = 0;
    std::chrono::milliseconds piecePause{0};
    // Close the connection after this many body bytes (the Content-Length still
    // announces the whole body).
    std::optional<std::size_t> closeAfter;
    // Stop sending after this many body bytes and keep the connection open
    // until the server stops (0: headers, then nothing).
    std::optional<std::size_t> stallAfter;
    // Send the body with chunked transfer coding instead of a Content-Length.
    bool chunked = false;
};

// Who issued the HTTPS server's certificate.
enum class CertIssuer {
    TestCa,    // the test CA of CaFile(): clients that trust it accept the server
    UnknownCa, // another CA that is never written out: verification must fail
};

// A test CA and a server certificate for 127.0.0.1 and localhost, generated
// for each server (EC P-256) and written as PEM files into a private folder.
struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path caFile;   // the test CA
    std::filesystem::path certFile; // the server certificate
    std::filesystem::path keyFile;  // the server's private key
};

class HttpTestServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    enum class Scheme { Http, Https };

    // Binds 127.0.0.1 on a port of the system's choice and starts serving;
    // throws std::runtime_error when that fails.
    explicit HttpTestServer(Scheme scheme = Scheme::Http, CertIssuer issuer = CertIssuer::TestCa);
    // Stops the server: stalled and delayed answers are released first, so
    // that this returns within a few seconds whatever the clients do.
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Scripts the answer for a path (compared with the request's path without
    // the query). A later call for the same path replaces the earlier one.
    // Playing a proxy, the path is the absolute URL of a proxied request
    // ("http://host/x") or the "host:port" of a CONNECT, which the server can
    // refuse (with a 407, say) but not tunnel.
    void On(const std::string& path, ScriptedResponse response);
    void On(const std::string& path, Handler handler);
    // The answer for every request that no path matches (by default a 404).
    void OnAny(Handler handler);

    int Port() const { return m_port; }
    bool IsHttps() const { return m_scheme == Scheme::Https; }
    // "http://127.0.0.1:PORT" + path (or https); path should begin with '/'.
    std::string Url(const std::string& path = "/") const;
    // "127.0.0.1:PORT".
    std::string HostPort() const;
    // The PEM file of the test CA (also for an UnknownCa server, which this
    // CA did not sign). Empty for a plain HTTP server.
    std::filesystem::path CaFile() const;

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Waits until at least count requests arrived; false when timeout passed first.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops serving and releases every waiting answer; the destructor calls it.
    void Stop();

private:
    struct Impl;
    // Waits on the stop signal; true when the server is stopping.
    bool WaitStopping(std::chrono::milliseconds timeout);
    ScriptedResponse Answer(const RecordedRequest& request);

    Scheme m_scheme;
    int m_port = 0;
    std::optional<TestCertificates> m_certs;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, Handler> m_handlers;
    Handler m_fallback;

    std::unique_ptr<Impl> m_impl;
};

// Generates a CA and a certificate for 127.0.0.1/localhost into folder. With
// UnknownCa the certificate is issued by a second CA whose files are not kept;
// caFile is the test CA either way.
TestCertificates MakeTestCertificates(const std::filesystem::path& folder, CertIssuer issuer);

} // namespace ombra::test
