/*
 * Tests the embedded-signature check by the boolean it returns and the exact log lines it writes,
 * on files signed by the sign-file tool or built here with OpenSSL CMS. A signed file is content,
 * then a DER signature block, then a fixed-size trailer whose first eight bytes hold the block's
 * length little-endian and whose end holds the marker; the helpers rewrite that length to make
 * damaged files. TakeLines reads the log and reopens it empty, so each call sees only the check's
 * lines since the last call. Derived fixtures count bytes read through /proc and, as root, hand
 * files to a throw-away user.
 */
#include "trust/EmbeddedSignature.h"

#include "log/Log.h"
#include "platform/SettingsStore.h"
#include "resources/PublisherCertificates.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

using CVInstallHelper::kSignatureSettingsKey;
using CVInstallHelper::kSignatureTrailerSize;

// Every log line the check writes carries this run of tab-separated columns, the program name and
// then the method; TakeLines keeps only lines that contain it and takes everything after it as the
// message.
constexpr char kContextColumn[] = "\tInstallOmbra\tCVInstallHelper::VerifyEmbeddedSignature:\t";

// One line of the signature check in the log.
struct Logged {
    std::string type; // "ERR " or "TRA "
    std::string message;
    // Defaulted so that whole vectors of lines can be compared with EXPECT_EQ.
    bool operator==(const Logged&) const = default;
};

// Lets gtest print a mismatching line readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Logged& line) {
    return out << '[' << line.type << "] " << line.message;
}

// The log turns line breaks inside a message into blanks.
Logged Error(std::string message) {
    // A trailing line break, as in Verified and kNotTrusted, thus becomes a trailing blank in the
    // expected message.
    std::replace(message.begin(), message.end(), '\n', ' ');
    return {"ERR ", message};
}
// Used only for the success line, which the check logs at trace level.
Logged Trace(std::string message) {
    std::replace(message.begin(), message.end(), '\n', ' ');
    return {"TRA ", message};
}

// These texts must match the check's messages character for character, since the tests compare
// whole lines; the path appears as fs::path::string() gives it.
std::string NotSigned(const fs::path& file) {
    return "The file \"" + file.string() + "\" is not signed.";
}
std::string Verified(const fs::path& file) {
    return "The file \"" + file.string() + "\" is signed and the signature was verified.\n";
}
std::string Unreadable(const fs::path& file) {
    return "An unknown error occurred trying to verify the signature of the \"" + file.string() +
           "\" file.";
}
// Logged when a signature parses but its signer does not lead to a trusted certificate; it is also
// the last line of the settings failures further down.
constexpr char kNotTrusted[] = "The signature is present, but not trusted.\n";

// Bytes that differ from one offset to the next, so that any change shows.
std::string Content(std::size_t size) {
    // A fixed seed gives the same bytes on every run, so a failing case can be repeated; only the
    // low eight bits of each 32-bit draw are kept.
    std::mt19937 generator(20261213);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Reads the eight bytes at the start of the trailer as a little-endian number: the loop goes from
// the highest byte down, shifting earlier ones up, so bytes 10 27 00 00 00 00 00 00 give 0x2710 =
// 10000. The input must be at least a trailer long.
uint64_t BlockLength(const std::string& signedBytes) {
    uint64_t value = 0;
    const std::size_t at = signedBytes.size() - kSignatureTrailerSize;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(signedBytes[at + i]);
    }
    return value;
}

// Inverse of BlockLength: trailer byte i gets bits 8i to 8i+7 of the value, so 10000 writes 10 27
// and six zero bytes. Only the length field changes; the block stays where it was.
void SetBlockLength(std::string& signedBytes, uint64_t value) {
    const std::size_t at = signedBytes.size() - kSignatureTrailerSize;
    for (int i = 0; i < 8; ++i) {
        signedBytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
}

// Puts another block in place of the file's own, with a fitting length field.
void ReplaceBlock(std::string& signedBytes, const std::function<void(std::string&)>& change) {
    const uint64_t length = BlockLength(signedBytes);
    // The block ends where the trailer starts, so the content ends length bytes before that; for
    // the 100000-byte content below this gives back 100000 whatever the block's size.
    const std::size_t contentSize = signedBytes.size() - kSignatureTrailerSize - length;
    std::string block = signedBytes.substr(contentSize, length);
    const std::string trailer = signedBytes.substr(signedBytes.size() - kSignatureTrailerSize);
    // The callback may grow or shrink the block; content and trailer are joined around it again,
    // and the length is set last because the field lies inside the trailer that was just copied
    // back.
    change(block);
    signedBytes = signedBytes.substr(0, contentSize) + block + trailer;
    SetBlockLength(signedBytes, block.size());
}

// Base fixture: a work folder in the sandbox and a verbose log that is recreated for each test and
// after each TakeLines.
class SignatureTest : public SandboxTest {
protected:
    void SetUp() override {
        m_work = m_sandbox.Root() / "work";
        fs::create_directories(m_work);
        OpenLog();
    }
    // The logger is global, so it is destroyed after each test rather than left open for the next.
    void TearDown() override { CClientLogger::Destroy(); }

    void OpenLog() {
        // Destroying first releases the previous log file, so removing the folder next leaves the
        // new logger an empty file with no earlier lines.
        CClientLogger::Destroy();
        fs::remove_all(m_sandbox.Root() / "logs");
        fs::create_directories(m_sandbox.Root() / "logs");
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_sandbox.Root() / "logs", "InstallOmbra"));
        // Verbose, so that the trace-level success line reaches the file as well.
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }

    // The lines the signature check logged since the log was opened; the log
    // starts afresh for the next check.
    std::vector<Logged> TakeLines() {
        // The log is UTF-16 on disk and its lines end in CRLF, hence the two-character step at the
        // end of the loop; a last line without CRLF is still taken.
        const std::string text = ReadUtf16File(CClientLogger::FilePath());
        std::vector<Logged> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            // Lines from any other context lack this column and are dropped.
            const std::size_t context = line.find(kContextColumn);
            if (context != std::string::npos) {
                // sizeof counts the terminating NUL, hence the minus one, which starts the message
                // right after the column's last tab.
                lines.push_back(
                    {line.substr(0, 4), line.substr(context + sizeof kContextColumn - 1)});
            }
            start = end + 2;
        }
        // Reopening empties the file, so the next call returns only lines logged after this one.
        OpenLog();
        return lines;
    }

    // Prepends the sign-file tool's path so that callers pass only its options.
    ToolResult SignFile(std::vector<std::string> args) {
        args.insert(args.begin(), SIGN_FILE_EXE);
        return RunTool(args, m_work);
    }

    // A fresh publisher key and certificate in a folder of their own.
    fs::path MakePublisher(const std::string& folder, const std::string& name,
                           const fs::path& issuer = {}) {
        // With --issuer the new certificate is issued by the publisher in the given folder, which
        // the chain test uses to build root, intermediate and leaf.
        const fs::path dir = m_work / folder;
        std::vector<std::string> args = {"--make-publisher", dir.string(), "--name", name};
        if (!issuer.empty()) {
            args.insert(args.end(), {"--issuer", issuer.string()});
        }
        const ToolResult result = SignFile(args);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; after a failed run the folder is still returned and the later check fails
        // instead.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return dir;
    }

    // The content written to a file and signed in place; the signed bytes.
    std::string SignedBytes(const std::string& content, const fs::path& publisher,
                            const fs::path& chain = {}) {
        // The same file name serves every signing, so the file is deleted before returning and is
        // never what a case checks.
        const fs::path file = m_work / "to-sign.bin";
        WriteFile(file, content);
        std::vector<std::string> args = {"--key", (publisher / "key.pem").string(), "--cert",
                                         (publisher / "cert.pem").string()};
        if (!chain.empty()) {
            // Adds the given certificate to the signature, which the chain test relies on in its
            // "intermediate carried in the signature" case.
            args.insert(args.end(), {"--chain", chain.string()});
        }
        args.push_back(file.string());
        const ToolResult result = SignFile(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The tool signs in place, so the file now holds content, block and trailer.
        const std::string bytes = ReadFile(file);
        fs::remove(file);
        return bytes;
    }

    fs::path m_work;
};

TEST_F(SignatureTest, OnlyAnIntactSignatureOfATrustedPublisherPasses) {
    const fs::path trusted = MakePublisher("trusted", "Trusted");
    const fs::path stranger = MakePublisher("stranger", "Stranger");
    // Handed straight to VerifyEmbeddedSignatureWith, so the machine setting plays no part in this
    // test.
    const std::string trustedPem = ReadFile(trusted / "cert.pem");
    const std::string content = Content(100000);
    const std::string good = SignedBytes(content, trusted);
    // Signing must only append: the first 100000 bytes are the content unchanged, which the
    // tampering cases rely on when they index by content offset.
    ASSERT_EQ(good.compare(0, content.size(), content), 0) << "signing changed the content";

    struct Case {
        std::string name;
        std::function<std::string()> bytes; // nullptr: there is no file
        bool verified;
        std::function<Logged(const fs::path&)> line;
    };
    // Shared by the malformed-block cases, which all end in the same error naming the file.
    const auto unreadable = [](const fs::path& f) { return Error(Unreadable(f)); };
    // Each case writes setup.exe afresh and checks it against the one trusted PEM.
    const std::vector<Case> cases = {
        {"valid", [&] { return good; }, true, [](const fs::path& f) { return Trace(Verified(f)); }},
        {"unsigned", [&] { return content; }, false,
         [](const fs::path& f) { return Error(NotSigned(f)); }},
        {"shorter than a trailer", [] { return std::string("OMBRASIG"); }, false,
         [](const fs::path& f) { return Error(NotSigned(f)); }},
        {"signed by a publisher that is not trusted",
         [&] { return SignedBytes(content, stranger); }, false,
         [](const fs::path&) { return Error(kNotTrusted); }},
        {"first content byte changed",
         [&] {
             std::string bytes = good;
             // Flips the lowest bit of byte 0; the block still parses and its signer is trusted,
             // so only a comparison with the signed content's digest can reveal the change.
             bytes[0] ^= 0x01;
             return bytes;
         },
         false, [](const fs::path&) { return Error("Error is: 0x80096010.\n"); }},
        {"last content byte before the block changed",
         [&] {
             std::string bytes = good;
             // Index 99999, the last content byte, right at the boundary with the block; XOR 0x80
             // flips its top bit.
             bytes[content.size() - 1] ^= 0x80;
             return bytes;
         },
         false, [](const fs::path&) { return Error("Error is: 0x80096010.\n"); }},
        {"block cut short",
         [&] {
             std::string bytes = good;
             // The length field is rewritten to match, so the trailer stays consistent and only
             // the cut DER is wrong.
             ReplaceBlock(bytes, [](std::string& block) { block.resize(block.size() - 10); });
             return bytes;
         },
         false, unreadable},
        {"bytes after the signature inside the block",
         [&] {
             std::string bytes = good;
             // Five bytes follow the DER within the stated length, so the block is more than one
             // signature.
             ReplaceBlock(bytes, [](std::string& block) { block += "extra"; });
             return bytes;
         },
         false, unreadable},
        {"length field reaching before the start of the file",
         [&] {
             std::string bytes = good;
             // One more than the bytes before the trailer, so the block would begin one byte
             // before offset 0.
             SetBlockLength(bytes, bytes.size() - kSignatureTrailerSize + 1);
             return bytes;
         },
         false, unreadable},
        {"length field far outside the file",
         [&] {
             std::string bytes = good;
             // The largest value the field can hold, far beyond the file's size.
             SetBlockLength(bytes, UINT64_MAX);
             return bytes;
         },
         false, unreadable},
        {"length field of zero",
         [&] {
             std::string bytes = good;
             // A zero-length block, which cannot hold a signature.
             SetBlockLength(bytes, 0);
             return bytes;
         },
         false, unreadable},
        {"file missing", nullptr, false,
         [](const fs::path&) { return Error("Error is: 0x80070002.\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_work / "setup.exe";
        // Removed first so that the missing-file case, which writes nothing, finds no file left
        // from the case before.
        fs::remove(file);
        if (c.bytes) {
            WriteFile(file, c.bytes());
        }
        TakeLines(); // signing and preparing log nothing of the check
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignatureWith(file, trustedPem), c.verified);
        // Compared as a whole vector, so an extra line fails the case just as a wrong one does.
        EXPECT_EQ(TakeLines(), std::vector<Logged>{c.line(file)});
    }
}

TEST_F(SignatureTest, SignerMustChainToATrustedCertificate) {
    // Root issues the intermediate and the intermediate issues the leaf; the file is signed by the
    // leaf in every case.
    const fs::path root = MakePublisher("root", "Root");
    const fs::path intermediate = MakePublisher("intermediate", "Intermediate", root);
    const fs::path leaf = MakePublisher("leaf", "Leaf", intermediate);
    const std::string content = Content(5000);
    // The intermediate's certificate, given to the signer as extra chain material.
    const fs::path chain = intermediate / "cert.pem";

    struct Case {
        std::string name;
        fs::path chain;
        fs::path trusted;
        bool verified;
    };
    // Each case pairs what the signature carries with the one certificate the check trusts; only
    // cases where a path from the leaf to that certificate can be built pass, including when the
    // trusted one is the intermediate itself.
    const std::vector<Case> cases = {
        {"intermediate carried in the signature", chain, root, true},
        {"intermediate missing", {}, root, false},
        {"the intermediate itself trusted", {}, intermediate, true},
        {"only the leaf's sibling trusted", chain, MakePublisher("other", "Other", root), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_work / "setup.exe";
        // Signed anew per case because what the signature carries differs.
        WriteFile(file, SignedBytes(content, leaf, c.chain));
        TakeLines();
        EXPECT_EQ(
            CVInstallHelper::VerifyEmbeddedSignatureWith(file, ReadFile(c.trusted / "cert.pem")),
            c.verified);
        const Logged expected = c.verified ? Trace(Verified(file)) : Error(kNotTrusted);
        EXPECT_EQ(TakeLines(), std::vector<Logged>{expected});
    }
}

TEST_F(SignatureTest, MachineSettingReplacesTheShippedCertificates) {
    const fs::path publisher = MakePublisher("publisher", "Test");
    const fs::path file = m_work / "setup.exe";
    WriteFile(file, SignedBytes(Content(3000), publisher));
    // Never created, so the setting can name a path that cannot be read.
    const fs::path missing = m_work / "no-such.pem";

    struct Case {
        std::string name;
        std::optional<std::string> setting;
        bool verified;
        std::vector<Logged> lines;
    };
    // An empty value is treated like no value, while an unreadable path leaves no trusted
    // certificate at all, so three errors are logged in this order.
    const std::vector<Case> cases = {
        {"the test certificate named",
         (publisher / "cert.pem").string(),
         true,
         {Trace(Verified(file))}},
        // Without the setting only the shipped publisher is trusted, and the
        // test key is not it.
        {"no setting", std::nullopt, false, {Error(kNotTrusted)}},
        {"empty setting", "", false, {Error(kNotTrusted)}},
        {"a file that is missing",
         missing.string(),
         false,
         {Error("The publisher certificates \"" + missing.string() + "\" could not be read."),
          Error("No trusted publisher certificate is known; no signature can be trusted."),
          Error(kNotTrusted)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // In its own block so that the store object is gone before the check, which reads the
            // settings itself.
            platform::CSettingsStore settings;
            // Deleted first so the no-setting case is not left with the previous case's value.
            settings.DeleteValue(platform::Hive::Machine, kSignatureSettingsKey,
                                 CVInstallHelper::kPublisherCertificatesValue);
            if (c.setting) {
                ASSERT_TRUE(settings.SetString(platform::Hive::Machine, kSignatureSettingsKey,
                                               CVInstallHelper::kPublisherCertificatesValue,
                                               *c.setting));
            }
        }
        // Discards anything logged while the setting was written.
        TakeLines();
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignature(file), c.verified);
        EXPECT_EQ(TakeLines(), c.lines);
    }
}

TEST_F(SignatureTest, ShippedCertificateIsTheSelfSignedPublisherCertificate) {
    // The shipped PEM text, which the check trusts when no setting names another.
    const std::string pem = resources::PublisherCertificatesPem();
    std::unique_ptr<BIO, decltype(&BIO_free)> source(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert) << "the shipped PEM holds no certificate";

    // Room for 63 characters; X509_NAME_get_text_by_NID writes a NUL-terminated, possibly
    // cut-short name, so the string comparison stays within the buffer.
    char organisation[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_organizationName, organisation,
                              sizeof organisation);
    EXPECT_STREQ(organisation, "Kelvane");
    // Passing the same certificate as issuer and subject yields X509_V_OK only when its issuer
    // name matches its own subject.
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
    // It must outlive the program by far: a certificate that ran out would
    // turn every download into a failed one.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> in20Years(
        X509_time_adj_ex(nullptr, 20 * 365, 0, nullptr), ASN1_TIME_free);
    // X509_time_adj_ex with a null time gives now plus 7300 days; a result below zero means that
    // moment comes before the certificate's notAfter.
    EXPECT_LT(ASN1_TIME_compare(in20Years.get(), X509_get0_notAfter(cert.get())), 0);
}

// A download that is checked next digests the signed content as it writes
// the file; the check then reads none of it, as long as the file is still
// that file and every signer signed that digest among its attributes.
class SignatureSpeedTest : public SignatureTest {
protected:
    // The bytes read by this process so far.
    static uint64_t BytesRead() {
        // Linux only: rchar counts every byte this process has asked read() and similar calls for,
        // page cache included, so log and settings reads count as well; the thresholds in the test
        // leave room for them.
        std::ifstream io("/proc/self/io");
        std::string name;
        uint64_t value = 0;
        while (io >> name >> value) {
            if (name == "rchar:") {
                return value;
            }
        }
        ADD_FAILURE() << "no rchar in /proc/self/io";
        return 0;
    }

    // The digest a download would leave for the file as it is now.
    static void Remember(const fs::path& file, const std::string& content) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        CVInstallHelper::SignedContentDigest digest;
        // Ties the digest to this file as stat sees it now; the cases that change or replace the
        // file do so after this call.
        digest.file = platform::FileIdentity::From(st);
        digest.contentSize = content.size();
        unsigned int length = 0;
        // SHA-256 of the given content, written straight into the digest's array; EVP_Digest
        // returns 1 on success.
        ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest.sha256.data(), &length,
                             EVP_sha256(), nullptr),
                  1);
        CVInstallHelper::RememberSignedContent(digest);
    }

    // The content signed here rather than by sign-file: with or without
    // signed attributes, and with the signature's value spoilt on request.
    static std::string SignedHere(const std::string& content, const fs::path& publisher,
                                  bool attributes, bool spoilt) {
        const std::string keyPem = ReadFile(publisher / "key.pem");
        const std::string certPem = ReadFile(publisher / "cert.pem");
        BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        // CMS_DETACHED keeps the content out of the block, CMS_BINARY signs the bytes as given
        // without newline translation, and CMS_NOSMIMECAP leaves out the capabilities attribute.
        unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
        if (!attributes) {
            // With CMS_NOATTR there are no signed attributes, so the signature covers the
            // content's digest directly rather than an attribute set that holds it.
            flags |= CMS_NOATTR;
        }
        CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, flags);
        std::string block;
        if (cms != nullptr) {
            if (spoilt) {
                // CMS_sign was given one certificate and key, so the first signer is the only one.
                CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
                ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
                std::string spoiltValue(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                        static_cast<std::size_t>(ASN1_STRING_length(value)));
                // Flips the low bit of the middle byte after signing, so the structure still
                // parses but the value no longer verifies.
                spoiltValue[spoiltValue.size() / 2] ^= 0x01;
                ASN1_OCTET_STRING_set(value,
                                      reinterpret_cast<const unsigned char*>(spoiltValue.data()),
                                      static_cast<int>(spoiltValue.size()));
            }
            unsigned char* der = nullptr;
            // Given a null pointer, i2d allocates the buffer itself; it is freed with OPENSSL_free
            // either way.
            const int length = i2d_CMS_ContentInfo(cms, &der);
            if (length > 0) {
                block.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
            }
            OPENSSL_free(der);
        }
        // The OpenSSL free functions accept null, so these run whether or not each object was
        // made.
        CMS_ContentInfo_free(cms);
        BIO_free(data);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
        EXPECT_FALSE(block.empty()) << "could not sign";
        // Builds content, block and a zeroed trailer, then fills the length field and writes the
        // marker over the trailer's last kSignatureMarkerSize bytes, the layout the check reads.
        std::string bytes = content + block + std::string(kSignatureTrailerSize, '\0');
        SetBlockLength(bytes, block.size());
        bytes.replace(bytes.size() - CVInstallHelper::kSignatureMarkerSize,
                      CVInstallHelper::kSignatureMarkerSize, CVInstallHelper::kSignatureMarker);
        return bytes;
    }
};

TEST_F(SignatureSpeedTest, ARememberedDigestSparesTheReadOnlyWhileItVouchesForTheFile) {
    // 4 << 20 is 4194304 bytes, large enough that reading it stands out against the log and
    // settings reads.
    constexpr std::size_t kContentSize = 4 << 20;
    const fs::path trusted = MakePublisher("trusted", "Trusted");
    const fs::path stranger = MakePublisher("stranger", "Stranger");
    const std::string trustedPem = ReadFile(trusted / "cert.pem");
    const std::string content = Content(kContentSize);
    const std::string good = SignedBytes(content, trusted);
    // Differs from the content only in its middle byte, so its digest is a different one for the
    // same size.
    std::string other = content;
    other[kContentSize / 2] ^= 0x01;
    const auto verified = [](const fs::path& f) { return Trace(Verified(f)); };
    const auto badDigest = [](const fs::path&) { return Error("Error is: 0x80096010.\n"); };

    struct Case {
        std::string name;
        std::string bytes;
        // The content whose digest is remembered for the file as written.
        std::string remembered;
        // Done to the file after the digest was remembered.
        std::function<void(const fs::path&)> change;
        bool verified;
        // Whether the check reads the content; either, where the check ends
        // before it would.
        std::optional<bool> read;
        std::function<Logged(const fs::path&)> line;
    };
    const std::vector<Case> cases = {
        {"unchanged", good, content, nullptr, true, false, verified},
        // A digest that is not the signed one decides nothing: the file is
        // read, and it is good.
        {"another content's digest", good, other, nullptr, true, true, verified},
        {"changed in place since", good, content,
         [](const fs::path& f) {
             // Opened for update rather than truncation, so the same file stays in place; its
             // first byte becomes 0x7f.
             std::fstream file(f, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             file.put('\x7f');
         },
         false, true, badDigest},
        {"replaced since", good, content,
         [&](const fs::path& f) {
             // Deleted and written anew, so the name stays but the file behind it is a new one;
             // byte 1 differs from the signed content.
             fs::remove(f);
             std::string bytes = good;
             bytes[1] ^= 0x01;
             WriteFile(f, bytes);
         },
         false, true, badDigest},
        // The signer's chain is checked all the same.
        {"signed by a publisher that is not trusted", SignedBytes(content, stranger), content,
         nullptr, false, std::nullopt, [](const fs::path&) { return Error(kNotTrusted); }},
        // So is the signature over the attributes that name the digest.
        {"signed attributes with a spoilt signature", SignedHere(content, trusted, true, true),
         content, nullptr, false, std::nullopt, badDigest},
        // A signer without signed attributes signs the content's own digest,
        // which only the content can check.
        {"no signed attributes", SignedHere(content, trusted, false, false), content, nullptr, true,
         true, verified},
        {"no signed attributes, a spoilt signature", SignedHere(content, trusted, false, true),
         content, nullptr, false, true, badDigest},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name each time: a file of another case is never taken for it.
        const fs::path file = m_work / ("setup-" + std::to_string(index++) + ".bin");
        WriteFile(file, c.bytes);
        // Remembered before any change, as a download would leave it.
        Remember(file, c.remembered);
        if (c.change) {
            c.change(file);
        }
        TakeLines();
        const uint64_t before = BytesRead();
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignatureWith(file, trustedPem), c.verified);
        const uint64_t read = BytesRead() - before;
        // An empty optional equals neither true nor false, so cases that end early skip both
        // checks.
        if (c.read == true) {
            EXPECT_GE(read, kContentSize);
        } else if (c.read == false) {
            // Under 1 MiB counts as not read: the content is 4 MiB, so a full read would exceed
            // this four times over.
            EXPECT_LT(read, kContentSize / 4);
        }
        EXPECT_EQ(TakeLines(), std::vector<Logged>{c.line(file)});
    }
}

TEST_F(SignatureTest, SignFileLeavesTheFileAloneWhenItCannotSign) {
    const fs::path mine = MakePublisher("mine", "Mine");
    const fs::path theirs = MakePublisher("theirs", "Theirs");
    const fs::path dir = m_work / "target";
    fs::create_directories(dir);
    const fs::path file = dir / "setup.exe";
    const std::string content = Content(2000);
    WriteFile(file, content);

    // A key that does not belong to the certificate.
    const ToolResult result = SignFile({"--key", (theirs / "key.pem").string(), "--cert",
                                        (mine / "cert.pem").string(), file.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(ReadFile(file), content);
    // Only setup.exe may remain: no temporary or partial file is left beside it.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        left.push_back(entry.path());
    }
    EXPECT_EQ(left, std::vector<fs::path>{file});
}

// A root process, and publisher certificates or machine settings that
// another account can change.
class SignaturePrivilegeTest : public SignatureTest {
protected:
    // The base SetUp runs first, so the log is open even for a skipped test and TearDown has it to
    // destroy.
    void SetUp() override {
        SignatureTest::SetUp();
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    void TearDown() override {
        SignatureTest::TearDown();
        std::error_code ignored;
        // The error_code overload keeps TearDown from throwing if the folder cannot be removed.
        fs::remove_all(m_base, ignored);
    }

    // Members initialise in declaration order, so m_base is set before m_user is built with a home
    // under it.
    fs::path m_base = MakeReachableTempFolder("ombra-signature");
    ThrowawayUser m_user{m_base / "home"};
};

TEST_F(SignaturePrivilegeTest, RootTrustsOnlyCertificatesThatRootAloneCanChange) {
    const fs::path publisher = MakePublisher("publisher", "Test");
    const fs::path file = m_work / "setup.exe";
    WriteFile(file, SignedBytes(Content(3000), publisher));
    const fs::path pem = m_work / "publisher.pem";
    fs::copy_file(publisher / "cert.pem", pem);
    // Readable by everyone but writable only by its owner, so whoever owns it after the chown
    // below controls its contents.
    ASSERT_EQ(::chmod(pem.c_str(), 0644), 0);
    fs::path hive;
    {
        platform::CSettingsStore settings;
        // The file that holds the machine settings, which one case hands to the user.
        hive = settings.HivePath(platform::Hive::Machine);
        ASSERT_TRUE(settings.SetString(platform::Hive::Machine, kSignatureSettingsKey,
                                       CVInstallHelper::kPublisherCertificatesValue, pem.string()));
    }
    // Both refusal messages name the owner's uid followed by this tail.
    const std::string notRoots =
        " belongs to uid " + std::to_string(m_user.User().uid) + ", not to root";
    const std::string shipped = ". The shipped publisher certificates are trusted.";

    struct Case {
        std::string name;
        fs::path usersOwn; // given to the user for the case; empty: nothing
        bool verified;
        std::vector<Logged> lines;
    };
    const std::vector<Case> cases{
        {"certificates and settings of root's", {}, true, {Trace(Verified(file))}},
        // Without the named certificates only the shipped publisher is
        // trusted, and the test key is not it.
        {"certificates that the user can change",
         pem,
         false,
         {Error("The publisher certificates \"" + pem.string() +
                "\" are not used, since someone other than root can change them: " + pem.string() +
                notRoots + shipped),
          Error(kNotTrusted)}},
        {"machine settings that the user can change",
         hive,
         false,
         {Error("The machine settings were not read, since someone other than root can change "
                "them: " +
                hive.string() + notRoots + shipped),
          Error(kNotTrusted)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ownership goes to the user for this case only and back to root afterwards, so the next
        // case starts from root-owned files.
        if (!c.usersOwn.empty()) {
            ASSERT_EQ(::chown(c.usersOwn.c_str(), m_user.User().uid, m_user.User().gid), 0);
        }
        TakeLines();
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignature(file), c.verified);
        EXPECT_EQ(TakeLines(), c.lines);
        if (!c.usersOwn.empty()) {
            ASSERT_EQ(::chown(c.usersOwn.c_str(), 0, 0), 0);
        }
    }
}

} // namespace
} // namespace ombra::test
