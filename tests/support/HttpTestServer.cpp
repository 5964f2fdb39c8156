#include "tests/support/HttpTestServer.h"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fs = std::filesystem;

namespace ombra::test {

namespace {

// A client that drops a connection while the server writes must not end the
// test process; the network library relies on the same setting.
void IgnoreSigpipe() {
    // A function-local static is initialised once per process, in a thread-safe way, so SIGPIPE is
    // set to ignored only on the first server construction.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

// Deleters for unique_ptr, so keys and certificates are freed on every path out, including when
// Check throws midway.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns each OpenSSL failure into std::runtime_error, so certificate setup keeps the constructor's
// contract of throwing on failure.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

Pkey NewKey() {
    Pkey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are given to the context because "hash" and "keyid:always" derive their
    // values from the certificate's and issuer's keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // Index -1 appends; X509_add_ext stores a copy, so the extension is freed here either way.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Check(added == 1, "adding an extension");
}

// Issues a certificate for key. With issuer null it is self-signed (a CA).
Cert Issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
           bool ca) {
    Cert cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // The version field is zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Clearing the top bit keeps the 128-bit serial positive as a DER integer, e.g. a first byte
    // of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())),
          "serial number");
    BN_free(number);
    // Backdating by an hour tolerates small clock differences; validity ends 7*24*3600 = 604800
    // seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ombra tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // With no issuer the certificate is its own signer, so its issuer name equals its subject.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The public key is set before the extensions because the "hash" subject key identifier is
    // computed from it.
    Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    if (ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The CA gets a subject key identifier because a leaf's "keyid:always" authority
        // identifier is copied from it.
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against the subject alternative names, so both the IP and the DNS
        // name are listed.
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signed with the issuer's key, or with the certificate's own key when self-signed.
    Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

template <typename Write>
void WritePem(const fs::path& path, Write write) {
    // fclose runs even when write fails, and both results are checked together, so the FILE is
    // never left open.
    FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr, "opening a PEM file");
    const bool ok = write(file);
    Check(std::fclose(file) == 0 && ok, "writing a PEM file");
}

fs::path MakePrivateFolder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only permissions; the
    // edited pattern is the path returned.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a folder for the test server");
    }
    return pattern;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    // Comparing sizes first skips strcasecmp for names that cannot match.
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

TestCertificates MakeTestCertificates(const fs::path& folder, CertIssuer issuer) {
    TestCertificates certs;
    certs.folder = folder;
    certs.caFile = folder / "test-ca.pem";
    certs.certFile = folder / "server.pem";
    certs.keyFile = folder / "server-key.pem";

    Pkey caKey = NewKey();
    Cert ca = Issue(caKey.get(), "Ombra Test CA", nullptr, nullptr, true);
    WritePem(certs.caFile, [&](FILE* file) { return PEM_write_X509(file, ca.get()) == 1; });

    // These stay null for TestCa, so the server below is signed by the test CA; with UnknownCa a
    // second CA signs it and is never written, so trusting caFile cannot verify the server.
    Pkey signerKey;
    Cert signer;
    if (issuer == CertIssuer::UnknownCa) {
        signerKey = NewKey();
        signer = Issue(signerKey.get(), "Unknown Test CA", nullptr, nullptr, true);
    }
    Pkey serverKey = NewKey();
    Cert server = Issue(serverKey.get(), "127.0.0.1", signer ? signer.get() : ca.get(),
                        signerKey ? signerKey.get() : caKey.get(), false);
    WritePem(certs.certFile, [&](FILE* file) { return PEM_write_X509(file, server.get()) == 1; });
    WritePem(certs.keyFile, [&](FILE* file) {
        // The key is written without a cipher so that httplib can load it without a passphrase.
        return PEM_write_PrivateKey(file, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
    });
    return certs;
}

std::string RecordedRequest::Header(const std::string& name) const {
    // Linear scan returning the first match; the empty result can't tell an absent header from an
    // empty one, which HasHeader can.
    for (const auto& [key, value] : headers) {
        if (EqualNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return EqualNoCase(header.first, name); });
}

// Keeps the httplib types out of the header.
struct HttpTestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

HttpTestServer::HttpTestServer(Scheme scheme, CertIssuer issuer)
    : m_scheme(scheme), m_impl(std::make_unique<Impl>()) {
    IgnoreSigpipe();
    if (scheme == Scheme::Https) {
        // The PEM files must exist before SSLServer's constructor reads them.
        m_certs = MakeTestCertificates(MakePrivateFolder("ombra-https"), issuer);
        m_impl->server = std::make_unique<httplib::SSLServer>(m_certs->certFile.c_str(),
                                                              m_certs->keyFile.c_str());
    } else {
        m_impl->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *m_impl->server;
    if (!server.is_valid()) {
        throw std::runtime_error("the test server could not be set up");
    }
    // Idle keep-alive connections hold a worker; a short wait bounds shutdown.
    server.set_keep_alive_timeout(1);

    // Runs on the server's worker threads, possibly several at once, so all shared state is
    // touched only under m_mutex.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request;
        request.method = req.method;
        request.target = req.target;
        // The path ends at the first '?'; without one, npos keeps the whole target, e.g. "/a?b=1"
        // gives "/a".
        request.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
            // Bookkeeping headers the server library adds itself.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            request.headers.emplace_back(name, value);
        }
        request.body = req.body;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is built, so WaitForRequests sees a request even while
            // its answer is delayed or stalled.
            m_requests.push_back(request);
        }
        m_changed.notify_all();

        ScriptedResponse answer = Answer(request);
        // When Stop is called during the header delay, the scripted answer is dropped and a 503 is
        // sent instead.
        if (answer.headerDelay.count() > 0 && WaitStopping(answer.headerDelay)) {
            res.status = 503;
            return;
        }
        res.status = answer.status;
        // The server library writes the Content-Type itself; a scripted one
        // replaces the default instead of being sent twice.
        std::string type = answer.contentType;
        for (const auto& [name, value] : answer.headers) {
            if (EqualNoCase(name, "Content-Type")) {
                type = value;
            } else {
                res.set_header(name, value);
            }
        }
        const bool plain =
            answer.pieceSize == 0 && !answer.closeAfter && !answer.stallAfter && !answer.chunked;
        if (plain) {
            res.set_content(answer.body, type);
            return;
        }
        // Shared so the provider copies cheaply; httplib calls the provider after this handler has
        // returned, so the body must outlive it.
        auto body = std::make_shared<const std::string>(std::move(answer.body));
        // Called repeatedly with the count of bytes already sent; limit is the smallest of body
        // size, closeAfter and stallAfter. E.g. body 100, closeAfter 40, pieceSize 16: writes 16,
        // 16, 8, then offset 40 hits the limit below 100 and returns false.
        auto provide = [this, body, answer](std::size_t offset, httplib::DataSink& sink) {
            std::size_t limit = body->size();
            if (answer.closeAfter) {
                limit = std::min(limit, *answer.closeAfter);
            }
            if (answer.stallAfter) {
                limit = std::min(limit, *answer.stallAfter);
            }
            if (offset >= limit) {
                // Reaching the full size means the body is complete.
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                if (answer.stallAfter && offset >= *answer.stallAfter) {
                    // A stall holds the connection until Stop wakes the wait, then closes it.
                    WaitStopping(std::chrono::hours(24));
                }
                return false; // closes the connection mid-body
            }
            std::size_t count = limit - offset;
            if (answer.pieceSize > 0) {
                count = std::min(count, answer.pieceSize);
            }
            if (!sink.write(body->data() + offset, count)) {
                return false;
            }
            // The pause after each piece ends early when the server is stopping, and the
            // connection closes.
            if (answer.pieceSize > 0 && answer.piecePause.count() > 0 &&
                WaitStopping(answer.piecePause)) {
                return false;
            }
            return true;
        };
        if (answer.chunked) {
            res.set_chunked_content_provider(type, provide);
        } else {
            // Content-Length announces the whole body even when closeAfter or stallAfter cut it
            // short; the provider ignores httplib's length argument.
            res.set_content_provider(
                body->size(), type,
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
        }
    };
    // A CONNECT request reaches a test that plays a proxy; it can refuse the
    // tunnel (say with 407) but not open one.
    server.set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
        // Every other method falls through to the routes below.
        if (req.method != "CONNECT") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The pattern ".*" matches every path, so routing is done by Answer's path map instead of
    // httplib's router.
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Patch(".*", handle);
    server.Delete(".*", handle);
    server.Options(".*", handle);

    // The system picks the port; a failure yields a value not above zero.
    m_port = server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("the test server could not bind a port");
    }
    m_impl->thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only works once the server runs; the socket already listens, so
    // clients may connect before this wait ends.
    for (int i = 0; i < 10000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server.is_running()) {
        // A constructor that throws runs no destructor, and a joinable std::thread destroyed as a
        // member calls std::terminate, so the thread is stopped and joined here.
        Stop();
        throw std::runtime_error("the test server did not start");
    }
}

HttpTestServer::~HttpTestServer() {
    Stop();
    if (m_certs) {
        std::error_code ignored;
        // The error_code overload does not throw, which a destructor needs.
        fs::remove_all(m_certs->folder, ignored);
    }
}

void HttpTestServer::Stop() {
    {
        std::lock_guard lock(m_mutex);
        // Set and signalled before stopping the server, so providers blocked in WaitStopping
        // return and their workers can finish.
        m_stopping = true;
    }
    m_changed.notify_all();
    // Once joined the thread is no longer joinable, so a second call (the destructor after an
    // explicit Stop) only sets the flag again.
    if (m_impl->thread.joinable()) {
        // stop() has no effect before listening has begun, so it waits for that first.
        for (int i = 0; i < 10000 && !m_impl->server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_impl->server->stop();
        m_impl->thread.join();
    }
}

bool HttpTestServer::WaitStopping(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The predicate makes this return true at once when already stopping, and false only after the
    // timeout.
    return m_changed.wait_for(lock, timeout, [this] { return m_stopping; });
}

ScriptedResponse HttpTestServer::Answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        // The handler is copied under the lock and called outside it, so a handler may call On or
        // Requests without deadlock.
        const auto found = m_handlers.find(request.path);
        if (found != m_handlers.end()) {
            handler = found->second;
        } else {
            handler = m_fallback;
        }
    }
    if (!handler) {
        ScriptedResponse notFound;
        notFound.status = 404;
        notFound.body = "not found";
        return notFound;
    }
    return handler(request);
}

void HttpTestServer::On(const std::string& path, ScriptedResponse response) {
    // The response is captured by value; every matching request gets a copy of it.
    On(path, [response](const RecordedRequest&) { return response; });
}

void HttpTestServer::On(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    // operator[] overwrites, so the latest script for a path wins.
    m_handlers[path] = std::move(handler);
}

void HttpTestServer::OnAny(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(handler);
}

std::string HttpTestServer::Url(const std::string& path) const {
    return std::string(IsHttps() ? "https://" : "http://") + HostPort() + path;
}

std::string HttpTestServer::HostPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

fs::path HttpTestServer::CaFile() const {
    // An HTTP server has no certificates, hence the empty path.
    return m_certs ? m_certs->caFile : fs::path();
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so callers can iterate while workers keep appending.
    return m_requests;
}

std::size_t HttpTestServer::RequestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool HttpTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // A count of 0 is met at once and returns true without waiting.
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

} // namespace ombra::test
