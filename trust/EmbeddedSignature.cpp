#include "trust/EmbeddedSignature.h"

#include "log/Log.h"
#include "platform/SettingsStore.h"
#include "platform/TrustedPath.h"
#include "resources/PublisherCertificates.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CVInstallHelper {
namespace {

constexpr const char* kSystem = "InstallOmbra";
constexpr const char* kContext = "CVInstallHelper::VerifyEmbeddedSignature";

// The codes of the "Error is" line are the trust provider's own, so that a
// log reads the same whichever platform wrote it.
constexpr uint32_t kBadDigest = 0x80096010;    // the content or signature does not match
constexpr uint32_t kCertExpired = 0x800B0101;  // a certificate is outside its validity
constexpr uint32_t kNoSignerCert = 0x800B010A; // the signer's certificate is not included
constexpr uint32_t kTrustFailure = 0x800B010B; // any other verification failure
constexpr uint32_t kFileNotFound = 0x80070002;
constexpr uint32_t kAccessDenied = 0x80070005;
constexpr uint32_t kReadFault = 0x8007001E;

enum class Outcome {
    Verified,
    NotSigned,  // no marker at the end of the file
    Unreadable, // a marker, but no signature block that can be read
    NotTrusted, // the signer does not chain to a trusted publisher certificate
    Failed,     // anything else, with a code
};

struct Verdict {
    Outcome outcome = Outcome::Failed;
    uint32_t code = 0;
};

bool Report(const std::filesystem::path& path, const Verdict& verdict) {
    const std::string name = path.string();
    switch (verdict.outcome) {
    case Outcome::Verified:
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "The file \"%s\" is signed and the signature was verified.\n", name.c_str());
        return true;
    case Outcome::NotSigned:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "The file \"%s\" is not signed.",
                   name.c_str());
        break;
    case Outcome::Unreadable:
        // A truncated or malformed block, or a length field that points
        // outside the file: a signature seems present but cannot be read,
        // which is the "unknown error" of a signature that is there.
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "An unknown error occurred trying to verify the signature of the \"%s\" file.",
                   name.c_str());
        break;
    case Outcome::NotTrusted:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The signature is present, but not trusted.\n");
        break;
    case Outcome::Failed:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Error is: 0x%x.\n", verdict.code);
        break;
    }
    return false;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// The signed content is the start of the file: a read-only BIO that hands out
// the first bytes of an open file and then reports its end, so that the file
// is digested as it is read and never held in memory.
struct BoundedFile {
    std::FILE* file = nullptr;
    uint64_t remaining = 0;
    bool failed = false;
};

int BoundedRead(BIO* bio, char* out, size_t size, size_t* done) {
    auto* state = static_cast<BoundedFile*>(BIO_get_data(bio));
    *done = 0;
    if (state->remaining == 0 || size == 0) {
        return 0;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, state->remaining));
    const size_t got = std::fread(out, 1, want, state->file);
    if (got == 0) {
        // The file ended early or could not be read: the digest must not be
        // taken over fewer bytes than were signed.
        state->failed = true;
        return 0;
    }
    state->remaining -= got;
    *done = got;
    return 1;
}

long BoundedCtrl(BIO* bio, int cmd, long, void*) {
    const auto* state = static_cast<const BoundedFile*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_EOF:
        return state->remaining == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

const BIO_METHOD* BoundedFileMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* created =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bounded file");
        if (created != nullptr) {
            BIO_meth_set_read_ex(created, BoundedRead);
            BIO_meth_set_ctrl(created, BoundedCtrl);
        }
        return created;
    }();
    return method;
}

// The first certificate error of the chain check of the current call. The
// verification runs on the calling thread, so a thread-local keeps calls on
// different threads apart.
thread_local int t_chainError = X509_V_OK;

int RecordChainError(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0 && t_chainError == X509_V_OK) {
        t_chainError = X509_STORE_CTX_get_error(ctx);
    }
    return ok;
}

// A store of exactly the given certificates; count tells how many it holds.
StorePtr TrustedStore(const std::string& pem, int& count) {
    count = 0;
    StorePtr store(X509_STORE_new());
    BioPtr source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!store || !source) {
        return nullptr;
    }
    while (X509* cert = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), cert) == 1) {
            ++count;
        }
        X509_free(cert);
    }
    // The reader ends on an error at the end of the text; it is no failure.
    ERR_clear_error();
    // A trusted certificate is an anchor even when it is not self-signed
    // (an intermediate of the publisher), and it is trusted for signing
    // files whatever usages it names: the publisher decides what it signs.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    X509_STORE_set_verify_cb(store.get(), RecordChainError);
    return store;
}

Verdict OpenFailure(int error) {
    if (error == ENOENT || error == ENOTDIR) {
        return {Outcome::Failed, kFileNotFound};
    }
    if (error == EACCES || error == EPERM) {
        return {Outcome::Failed, kAccessDenied};
    }
    return {Outcome::Failed, kReadFault};
}

// The digests of signed content that downloads took as they wrote their
// files, for the last few files.
class KnownContent {
public:
    void Remember(const SignedContentDigest& digest) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_known, [&](const SignedContentDigest& known) {
            return known.file.device == digest.file.device && known.file.inode == digest.file.inode;
        });
        if (m_known.size() == kKept) {
            m_known.erase(m_known.begin());
        }
        m_known.push_back(digest);
    }
    // The digest taken of exactly this state of the file.
    std::optional<SignedContentDigest> Find(const platform::FileIdentity& file) const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const SignedContentDigest& known : m_known) {
            if (known.file == file) {
                return known;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kKept = 8;
    mutable std::mutex m_mutex;
    std::vector<SignedContentDigest> m_known;
};

KnownContent& Known() {
    static KnownContent known;
    return known;
}

// Whether every signer of cms signed, among its signed attributes, exactly
// this SHA-256 of the content. A signer without signed attributes signs the
// content's digest itself, which only reading the content can check.
bool SignersSignedDigest(CMS_ContentInfo* cms, const std::array<unsigned char, 32>& sha256) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    const int count = signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
    if (count < 1) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
        if (CMS_signed_get_attr_count(signer) <= 0) {
            return false;
        }
        X509_ALGOR* algorithm = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &algorithm, nullptr);
        const ASN1_OBJECT* object = nullptr;
        if (algorithm == nullptr) {
            return false;
        }
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        if (OBJ_obj2nid(object) != NID_sha256) {
            return false;
        }
        const auto* signedDigest =
            static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
                signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (signedDigest == nullptr ||
            ASN1_STRING_length(signedDigest) != static_cast<int>(sha256.size()) ||
            !std::equal(sha256.begin(), sha256.end(), ASN1_STRING_get0_data(signedDigest))) {
            return false;
        }
    }
    return true;
}

// The check of a file whose content's digest a download took as it wrote
// the file: the chain of every signer and the signature over its signed
// attributes, which name the content's digest. Nothing of the content is
// read. False means only that this check cannot vouch for the file.
bool VerifyKnownContent(CMS_ContentInfo* cms, X509_STORE* store, const SignedContentDigest& known) {
    if (!SignersSignedDigest(cms, known.sha256)) {
        return false;
    }
    BioPtr nothing(BIO_new_mem_buf("", 0));
    if (!nothing) {
        return false;
    }
    t_chainError = X509_V_OK;
    const bool verified = CMS_verify(cms, nullptr, store, nothing.get(), nullptr,
                                     CMS_BINARY | CMS_NO_CONTENT_VERIFY) == 1;
    // A failure is told by the check that reads the file.
    ERR_clear_error();
    return verified;
}

// Classifies a failed verification by what went wrong first: the chain, the
// reading of the content, or the signature and digest themselves.
Verdict VerifyFailure(bool readFailed) {
    const int chainError = t_chainError;
    bool badDigest = false;
    bool noSigner = false;
    while (const unsigned long error = ERR_get_error()) {
        if (ERR_GET_LIB(error) != ERR_LIB_CMS) {
            continue;
        }
        switch (ERR_GET_REASON(error)) {
        case CMS_R_CONTENT_VERIFY_ERROR:
        case CMS_R_VERIFICATION_FAILURE:
            badDigest = true;
            break;
        case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
            noSigner = true;
            break;
        default:
            break;
        }
    }
    if (chainError == X509_V_ERR_CERT_HAS_EXPIRED || chainError == X509_V_ERR_CERT_NOT_YET_VALID) {
        return {Outcome::Failed, kCertExpired};
    }
    if (chainError != X509_V_OK) {
        return {Outcome::NotTrusted, 0};
    }
    if (readFailed) {
        return {Outcome::Failed, kReadFault};
    }
    if (noSigner) {
        return {Outcome::Failed, kNoSignerCert};
    }
    if (badDigest) {
        return {Outcome::Failed, kBadDigest};
    }
    return {Outcome::Failed, kTrustFailure};
}

Verdict Verify(const std::filesystem::path& path, X509_STORE* store) {
    // Large reads: the signature's digest asks for a few kilobytes at a time.
    constexpr std::size_t kReadBuffer = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return OpenFailure(errno);
    }
    std::setvbuf(file.get(), buffer.get(), _IOFBF, kReadBuffer);
    struct stat status {};
    if (::fstat(::fileno(file.get()), &status) != 0) {
        return OpenFailure(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {Outcome::Failed, kAccessDenied};
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size < kSignatureTrailerSize) {
        return {Outcome::NotSigned, 0};
    }

    unsigned char trailer[kSignatureTrailerSize];
    if (::fseeko(file.get(), static_cast<off_t>(size - kSignatureTrailerSize), SEEK_SET) != 0 ||
        std::fread(trailer, 1, sizeof trailer, file.get()) != sizeof trailer) {
        return {Outcome::Failed, kReadFault};
    }
    uint64_t blockSize = 0;
    switch (ReadSignatureTrailer(trailer, size, blockSize)) {
    case TrailerState::Signed:
        break;
    case TrailerState::NotSigned:
        return {Outcome::NotSigned, 0};
    case TrailerState::Unreadable:
        return {Outcome::Unreadable, 0};
    }
    const uint64_t contentSize = size - kSignatureTrailerSize - blockSize;

    std::vector<unsigned char> block(static_cast<size_t>(blockSize));
    if (::fseeko(file.get(), static_cast<off_t>(contentSize), SEEK_SET) != 0 ||
        std::fread(block.data(), 1, block.size(), file.get()) != block.size()) {
        return {Outcome::Failed, kReadFault};
    }
    const unsigned char* cursor = block.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
    // The block is exactly one detached SignedData with at least one signer;
    // anything else, bytes left over included, is not a signature we read.
    if (!cms || cursor != block.data() + block.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 || CMS_get0_SignerInfos(cms.get()) == nullptr ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) < 1) {
        return {Outcome::Unreadable, 0};
    }

    // A file the download digested as it wrote it, and unchanged since.
    if (const auto known = Known().Find(platform::FileIdentity::From(status));
        known && known->contentSize == contentSize &&
        VerifyKnownContent(cms.get(), store, *known)) {
        return {Outcome::Verified, 0};
    }

    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return {Outcome::Failed, kReadFault};
    }
    const BIO_METHOD* method = BoundedFileMethod();
    BioPtr content(method != nullptr ? BIO_new(method) : nullptr);
    if (!content) {
        return {Outcome::Failed, kTrustFailure};
    }
    BoundedFile state{file.get(), contentSize, false};
    BIO_set_data(content.get(), &state);
    BIO_set_init(content.get(), 1);

    t_chainError = X509_V_OK;
    if (CMS_verify(cms.get(), nullptr, store, content.get(), nullptr, CMS_BINARY) == 1 &&
        !state.failed && state.remaining == 0) {
        return {Outcome::Verified, 0};
    }
    return VerifyFailure(state.failed);
}

enum class CertificatesFile {
    Read,
    Unreadable,
    // A root process found the file where someone else could have changed it.
    NotTrusted,
};

// Reads the file of publisher certificates that the machine setting names. A
// root process takes it only when nobody but root can have written it, and
// then opens the very path that was examined.
CertificatesFile ReadCertificatesFile(const std::string& file, std::string& pem, std::string& why) {
    std::filesystem::path path = file;
    int flags = O_RDONLY | O_CLOEXEC;
    if (::geteuid() == 0) {
        if (!platform::IsRootTrustedPath(file, &why, &path)) {
            // A file that is not there is missing, as for anyone else.
            struct stat st {};
            return ::stat(file.c_str(), &st) == 0 ? CertificatesFile::NotTrusted
                                                  : CertificatesFile::Unreadable;
        }
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return CertificatesFile::Unreadable;
    }
    CertificatesFile result = CertificatesFile::Read;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            pem.clear();
            result = CertificatesFile::Unreadable;
        } else if (got > 0) {
            pem.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        break;
    }
    ::close(fd);
    return result;
}

} // namespace

bool VerifyEmbeddedSignatureWith(const std::filesystem::path& path, const std::string& trustedPem) {
    ERR_clear_error();
    int count = 0;
    const StorePtr store = TrustedStore(trustedPem, count);
    if (!store) {
        return Report(path, {Outcome::Failed, kTrustFailure});
    }
    if (count == 0) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "No trusted publisher certificate is known; no signature can be trusted.");
    }
    const bool verified = Report(path, Verify(path, store.get()));
    ERR_clear_error();
    return verified;
}

bool VerifyEmbeddedSignature(const std::filesystem::path& path,
                             platform::ISettingsStore& settings) {
    const auto file = settings.GetString(platform::Hive::Machine, kSignatureSettingsKey,
                                         kPublisherCertificatesValue);
    if (!file || file->empty()) {
        const std::string refusal = settings.MachineHiveRefusal();
        if (!refusal.empty()) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "The machine settings were not read, since someone other than root can "
                       "change them: %s. The shipped publisher certificates are trusted.",
                       refusal.c_str());
        }
        return VerifyEmbeddedSignatureWith(path, resources::PublisherCertificatesPem());
    }
    // The setting replaces the shipped certificates; when its file cannot be
    // read, nothing is trusted rather than falling back silently.
    std::string pem;
    std::string why;
    switch (ReadCertificatesFile(*file, pem, why)) {
    case CertificatesFile::Read:
        break;
    case CertificatesFile::Unreadable:
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The publisher certificates \"%s\" could not be read.", file->c_str());
        break;
    case CertificatesFile::NotTrusted:
        // Root never takes certificates someone else could have put there;
        // the shipped ones still hold.
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The publisher certificates \"%s\" are not used, since someone other than "
                   "root can change them: %s. The shipped publisher certificates are trusted.",
                   file->c_str(), why.c_str());
        return VerifyEmbeddedSignatureWith(path, resources::PublisherCertificatesPem());
    }
    return VerifyEmbeddedSignatureWith(path, pem);
}

void RememberSignedContent(const SignedContentDigest& digest) {
    Known().Remember(digest);
}

bool VerifyEmbeddedSignature(const std::filesystem::path& path) {
    platform::CSettingsStore settings;
    return VerifyEmbeddedSignature(path, settings);
}

} // namespace CVInstallHelper
