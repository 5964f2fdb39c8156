// sign-file: signs a file in place the way downloaded setups are signed, and
// makes publisher keys and certificates for test beds.
//
//   sign-file --key key.pem --cert cert.pem [--chain extra.pem] <file>
//   sign-file --make-publisher <dir> [--name <publisher>] [--issuer <dir>]
//   sign-file --verify [--cert trusted.pem] <file>
//
// The first form appends the signature block (see trust/EmbeddedSignature.h)
// to the file: the file is copied next to itself, the copy is signed and
// extended, and the copy replaces the file in one rename.
//
// The second form writes <dir>/key.pem (EC P-256, unencrypted, mode 0600) and
// <dir>/cert.pem: a certificate that may itself issue certificates, valid for
// thirty years, self-signed or issued by the key and certificate in the
// --issuer folder.
//
// The third form checks a signed file as the program checks a download:
// against the certificates of trusted.pem, or without it against the
// publisher certificates the program ships. It exits with 0 when the
// signature verifies and 1 when it does not.

#include "resources/PublisherCertificates.h"
#include "trust/EmbeddedSignature.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One overload per owned type lets Ptr<T> free each object with its own OpenSSL or C function. The
// stack overload also frees every certificate in the stack, so a certificate taken out with
// sk_X509_value dies with its stack unless it is duplicated first.
struct Deleter {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(std::FILE* p) const { std::fclose(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter>;

// Prints the message, then empties OpenSSL's error queue to stderr so the library's reason follows
// it. Returns 1, which every caller passes on as the exit code.
int Fail(const std::string& message) {
    std::fprintf(stderr, "sign-file: %s\n", message.c_str());
    ERR_print_errors_fp(stderr);
    return 1;
}

// Exit code 2 sets a wrong command line apart from a failed operation, which gives 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: sign-file --key key.pem --cert cert.pem [--chain extra.pem] <file>\n"
                 "       sign-file --make-publisher <dir> [--name <publisher>] [--issuer <dir>]\n"
                 "       sign-file --verify [--cert trusted.pem] <file>\n");
    return 2;
}

// Null both when the file cannot be opened and when it holds no readable private key, so callers
// test only the result.
Ptr<EVP_PKEY> ReadKey(const fs::path& path) {
    Ptr<BIO> in(BIO_new_file(path.c_str(), "rb"));
    return Ptr<EVP_PKEY>(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)
                            : nullptr);
}

// Every certificate of a PEM file, in order; empty when there is none.
Ptr<STACK_OF(X509)> ReadCertificates(const fs::path& path) {
    // Null only if the stack cannot be allocated; sk_X509_num then gives -1, which the callers' "<
    // 1" tests also catch.
    Ptr<STACK_OF(X509)> certs(sk_X509_new_null());
    Ptr<BIO> in(BIO_new_file(path.c_str(), "rb"));
    if (!certs || !in) {
        return certs;
    }
    // Reading stops at the first failure, which includes the normal end of the file.
    // ERR_clear_error then drops that end-of-file error so a later Fail does not print it as a
    // cause.
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        sk_X509_push(certs.get(), cert);
    }
    ERR_clear_error();
    return certs;
}

// The ctx gives the issuer and subject certificates that the key identifier extensions are
// computed from. X509_add_ext stores its own copy, so the built extension is freed either way.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// The mode given to open only applies to a new file and is reduced by the umask. fchmod sets it
// exactly, so key.pem ends up 0600 even when it already existed with wider rights.
bool WritePem(const fs::path& path, mode_t mode, bool (*write)(BIO*, void*), void* object) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, mode);
    // With BIO_CLOSE the BIO owns the descriptor and Ptr closes it. Only when no BIO is made must
    // the descriptor be closed here.
    Ptr<BIO> out(BIO_new_fd(fd, BIO_CLOSE));
    if (!out) {
        ::close(fd);
        return false;
    }
    // Flushing is part of success: a write still buffered in the BIO could otherwise fail unseen.
    return write(out.get(), object) && BIO_flush(out.get()) == 1;
}

// Makes the key and certificate in memory and writes the files only after the certificate is
// signed. A failure before then leaves the folder without a partial key.pem or cert.pem.
int MakePublisher(const fs::path& dir, const std::string& name, const fs::path& issuerDir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        return Fail("cannot create " + dir.string() + ": " + error.message());
    }
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Ptr<X509> cert(X509_new());
    if (!key || !cert) {
        return Fail("cannot make a key");
    }

    Ptr<EVP_PKEY> issuerKey;
    Ptr<X509> issuerCert;
    if (!issuerDir.empty()) {
        // The issuer is the key in key.pem and the first certificate of cert.pem in the --issuer
        // folder.
        issuerKey = ReadKey(issuerDir / "key.pem");
        const auto certs = ReadCertificates(issuerDir / "cert.pem");
        if (!issuerKey || sk_X509_num(certs.get()) < 1) {
            return Fail("cannot read the issuer in " + issuerDir.string());
        }
        // Duplicated because certs, and every certificate in it, is freed at the end of this
        // block.
        issuerCert.reset(X509_dup(sk_X509_value(certs.get(), 0)));
    }

    // Sixteen random bytes become the serial number. Clearing the top bit keeps the DER integer at
    // 16 octets, since a set top bit would need a leading zero octet to stay positive.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);

    X509_NAME* subject = X509_get_subject_name(cert.get());
    const std::string commonName = name + " Publisher";
    // The steps run in order and stop at the first failure. notBefore is set one hour back, so a
    // checker whose clock runs slightly behind still accepts the certificate. notAfter is 30 * 365
    // days ahead, leap days not counted. The issuer name is the issuer's subject, or the
    // certificate's own subject when it is self-signed.
    const bool ok =
        serialSet && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 30 * 365, 0, nullptr) != nullptr &&
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                   0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(),
                             issuerCert ? X509_get_subject_name(issuerCert.get()) : subject) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1;
    if (!ok) {
        return Fail("cannot fill in the certificate");
    }

    X509V3_CTX ctx;
    // The first argument is the issuing certificate that keyid:always takes the authority key
    // identifier from. When self-signed, that is this certificate itself.
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert.get() : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    const bool extended =
        AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
        AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
        AddExtension(cert.get(), &ctx, NID_ext_key_usage, "codeSigning") &&
        AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
        AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!extended) {
        return Fail("cannot add the certificate extensions");
    }
    // Signed with the issuer's key when an issuer was given, otherwise with the new key
    // (self-signed).
    if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) <= 0) {
        return Fail("cannot sign the certificate");
    }

    // The lambdas capture nothing, so they convert to the plain function pointer WritePem takes.
    const auto writeKey = [](BIO* out, void* object) {
        return PEM_write_bio_PrivateKey(out, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0,
                                        nullptr, nullptr) == 1;
    };
    const auto writeCert = [](BIO* out, void* object) {
        return PEM_write_bio_X509(out, static_cast<X509*>(object)) == 1;
    };
    if (!WritePem(dir / "key.pem", 0600, writeKey, key.get())) {
        return Fail("cannot write " + (dir / "key.pem").string());
    }
    if (!WritePem(dir / "cert.pem", 0644, writeCert, cert.get())) {
        return Fail("cannot write " + (dir / "cert.pem").string());
    }
    return 0;
}

// Copies the whole of one open file to another.
bool CopyAll(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, buffer + written, static_cast<size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            written += put;
        }
    }
}

// Loops until every byte is written: partial writes advance the pointer, and EINTR is retried.
bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Signs exactly the bytes of the open copy: its content cannot change under
// the signature the way the original might while it is being read twice.
bool AppendSignature(int copy, const fs::path& copyPath, EVP_PKEY* key, X509* cert,
                     STACK_OF(X509) * chain) {
    // Reopens the copy by its path and reads it from the start. It runs after CopyAll, so what is
    // signed is exactly the bytes the copy already holds.
    Ptr<BIO> content(BIO_new_file(copyPath.c_str(), "rb"));
    if (!content) {
        return false;
    }
    // CMS_DETACHED keeps the content out of the signature, since the signature is appended to that
    // same content. CMS_BINARY signs the bytes without line-ending translation.
    Ptr<CMS_ContentInfo> cms(
        CMS_sign(cert, key, chain, content.get(), CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
    if (!cms) {
        return false;
    }
    // i2d_CMS_ContentInfo allocates der itself because der starts null. It is released with
    // OPENSSL_free once written; on a zero or negative length nothing was allocated.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0) {
        return false;
    }
    // The trailer is the DER length as 8 little-endian bytes, followed by the marker. For example,
    // length 1234 (0x04D2) gives D2 04 00 00 00 00 00 00. The signed file then reads: content, DER
    // signature, trailer.
    unsigned char trailer[CVInstallHelper::kSignatureTrailerSize];
    uint64_t value = static_cast<uint64_t>(length);
    for (int i = 0; i < 8; ++i) {
        trailer[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
    std::memcpy(trailer + 8, CVInstallHelper::kSignatureMarker,
                CVInstallHelper::kSignatureMarkerSize);
    // Seeks to the end explicitly, so the signature follows the content wherever the descriptor's
    // offset was left.
    const bool written = ::lseek(copy, 0, SEEK_END) >= 0 &&
                         WriteAll(copy, der, static_cast<size_t>(length)) &&
                         WriteAll(copy, trailer, sizeof trailer);
    OPENSSL_free(der);
    return written;
}

int SignFile(const fs::path& keyPath, const fs::path& certPath, const fs::path& chainPath,
             const fs::path& file) {
    Ptr<EVP_PKEY> key = ReadKey(keyPath);
    if (!key) {
        return Fail("cannot read the key " + keyPath.string());
    }
    auto certs = ReadCertificates(certPath);
    if (sk_X509_num(certs.get()) < 1) {
        return Fail("cannot read the certificate " + certPath.string());
    }
    X509* cert = sk_X509_value(certs.get(), 0);
    // Checks that the key belongs to the first certificate of cert.pem before the file is touched.
    // Its other certificates are not used.
    if (X509_check_private_key(cert, key.get()) != 1) {
        return Fail("the key does not belong to the certificate");
    }
    // Stays null without --chain, and CMS_sign then adds no extra certificates. The certificates
    // of a chain file are carried in the signature.
    Ptr<STACK_OF(X509)> chain;
    if (!chainPath.empty()) {
        chain = ReadCertificates(chainPath);
        if (sk_X509_num(chain.get()) < 1) {
            return Fail("cannot read the chain " + chainPath.string());
        }
    }

    const int original = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (original < 0) {
        return Fail("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    struct stat status {};
    // Only regular files are signed. Their st_mode later gives the copy the same permission bits.
    if (::fstat(original, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(original);
        return Fail(file.string() + " is not a regular file");
    }
    // The copy is made in the file's own folder, so the rename stays within one filesystem.
    // mkstemp creates it with owner-only rights, which is why the copy is later chmodded to the
    // original's bits.
    std::string pattern = file.string() + ".sign-XXXXXX";
    const int copy = ::mkstemp(pattern.data());
    if (copy < 0) {
        ::close(original);
        return Fail("cannot create a copy next to " + file.string() + ": " + std::strerror(errno));
    }
    const fs::path copyPath = pattern;
    // Each step runs only if the one before succeeded. fsync puts the signed bytes on disk before
    // the rename puts them under the file's name.
    const bool done = CopyAll(original, copy) &&
                      AppendSignature(copy, copyPath, key.get(), cert, chain.get()) &&
                      ::fchmod(copy, status.st_mode & 07777) == 0 && ::fsync(copy) == 0;
    ::close(original);
    // close is checked too, since it can report a failed write. On any failure the copy is
    // unlinked and the original file is left unchanged.
    if (::close(copy) != 0 || !done || ::rename(copyPath.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(copyPath.c_str());
        return Fail("cannot sign " + file.string() + ": " + std::strerror(error));
    }
    return 0;
}

// A trusted file replaces the certificates the program ships rather than adding to them. Only the
// verification itself decides between exit codes 0 and 1.
int VerifyFile(const std::string& trusted, const std::string& file) {
    std::string pem = resources::PublisherCertificatesPem();
    if (!trusted.empty()) {
        std::ifstream in(trusted, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            return Fail("cannot read " + trusted);
        }
        pem = text.str();
    }
    if (!CVInstallHelper::VerifyEmbeddedSignatureWith(file, pem)) {
        std::fprintf(stderr,
                     "sign-file: %s: not signed, changed since it was signed, or signed by a "
                     "publisher that is not trusted\n",
                     file.c_str());
        return 1;
    }
    std::printf("%s: the signature verifies\n", file.c_str());
    return 0;
}

} // namespace

// Options may come in any order, and a repeated option keeps its last value. Any other word
// starting with "--" gives the usage text.
int main(int argc, char** argv) {
    std::string key, cert, chain, publisherDir, name = "Test", issuer;
    bool verify = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&](std::string& target) {
            if (i + 1 >= argc) {
                return false;
            }
            target = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--key") {
            ok = next(key);
        } else if (arg == "--cert") {
            ok = next(cert);
        } else if (arg == "--chain") {
            ok = next(chain);
        } else if (arg == "--make-publisher") {
            ok = next(publisherDir);
        } else if (arg == "--name") {
            ok = next(name);
        } else if (arg == "--issuer") {
            ok = next(issuer);
        } else if (arg == "--verify") {
            verify = true;
        } else if (arg.starts_with("--")) {
            ok = false;
        } else {
            files.push_back(arg);
        }
        if (!ok) {
            return Usage();
        }
    }
    // --verify takes exactly one file and allows only --cert. --name is not checked here.
    if (verify) {
        if (files.size() != 1 || !key.empty() || !chain.empty() || !publisherDir.empty() ||
            !issuer.empty()) {
            return Usage();
        }
        return VerifyFile(cert, files.front());
    }
    // --make-publisher takes no file, key, certificate or chain, and needs a non-empty name.
    // --issuer is optional.
    if (!publisherDir.empty()) {
        if (!files.empty() || !key.empty() || !cert.empty() || !chain.empty() || name.empty()) {
            return Usage();
        }
        return MakePublisher(publisherDir, name, issuer);
    }
    // Signing needs --key, --cert and exactly one file, and refuses --issuer. A --name given here
    // is ignored.
    if (key.empty() || cert.empty() || files.size() != 1 || !issuer.empty()) {
        return Usage();
    }
    return SignFile(key, cert, chain, files.front());
}
