#include "trust/EmbeddedSignature.h"

#include "log/Log.h"
#include "platform/SettingsStore.h"
#include "resources/PublisherCertificates.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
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

constexpr char kContextColumn[] = "\tInstallOmbra\tCVInstallHelper::VerifyEmbeddedSignature:\t";

// One line of the signature check in the log.
struct Logged {
    std::string type; // "ERR " or "TRA "
    std::string message;
    bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Logged& line) {
    return out << '[' << line.type << "] " << line.message;
}

// The log turns line breaks inside a message into blanks.
Logged Error(std::string message) {
    std::replace(message.begin(), message.end(), '\n', ' ');
    return {"ERR ", message};
}
Logged Trace(std::string message) {
    std::replace(message.begin(), message.end(), '\n', ' ');
    return {"TRA ", message};
}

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
constexpr char kNotTrusted[] = "The signature is present, but not trusted.\n";

// Bytes that differ from one offset to the next, so that any change shows.
std::string Content(std::size_t size) {
    std::mt19937 generator(20261213);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

uint64_t BlockLength(const std::string& signedBytes) {
    uint64_t value = 0;
    const std::size_t at = signedBytes.size() - kSignatureTrailerSize;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(signedBytes[at + i]);
    }
    return value;
}

void SetBlockLength(std::string& signedBytes, uint64_t value) {
    const std::size_t at = signedBytes.size() - kSignatureTrailerSize;
    for (int i = 0; i < 8; ++i) {
        signedBytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    }
}

// Puts another block in place of the file's own, with a fitting length field.
void ReplaceBlock(std::string& signedBytes, const std::function<void(std::string&)>& change) {
    const uint64_t length = BlockLength(signedBytes);
    const std::size_t contentSize = signedBytes.size() - kSignatureTrailerSize - length;
    std::string block = signedBytes.substr(contentSize, length);
    const std::string trailer = signedBytes.substr(signedBytes.size() - kSignatureTrailerSize);
    change(block);
    signedBytes = signedBytes.substr(0, contentSize) + block + trailer;
    SetBlockLength(signedBytes, block.size());
}

class SignatureTest : public SandboxTest {
protected:
    void SetUp() override {
        m_work = m_sandbox.Root() / "work";
        fs::create_directories(m_work);
        OpenLog();
    }
    void TearDown() override { CClientLogger::Destroy(); }

    void OpenLog() {
        CClientLogger::Destroy();
        fs::remove_all(m_sandbox.Root() / "logs");
        fs::create_directories(m_sandbox.Root() / "logs");
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_sandbox.Root() / "logs", "InstallOmbra"));
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }

    // The lines the signature check logged since the log was opened; the log
    // starts afresh for the next check.
    std::vector<Logged> TakeLines() {
        const std::string text = ReadUtf16File(CClientLogger::FilePath());
        std::vector<Logged> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            const std::size_t context = line.find(kContextColumn);
            if (context != std::string::npos) {
                lines.push_back(
                    {line.substr(0, 4), line.substr(context + sizeof kContextColumn - 1)});
            }
            start = end + 2;
        }
        OpenLog();
        return lines;
    }

    ToolResult SignFile(std::vector<std::string> args) {
        args.insert(args.begin(), SIGN_FILE_EXE);
        return RunTool(args, m_work);
    }

    // A fresh publisher key and certificate in a folder of their own.
    fs::path MakePublisher(const std::string& folder, const std::string& name,
                           const fs::path& issuer = {}) {
        const fs::path dir = m_work / folder;
        std::vector<std::string> args = {"--make-publisher", dir.string(), "--name", name};
        if (!issuer.empty()) {
            args.insert(args.end(), {"--issuer", issuer.string()});
        }
        const ToolResult result = SignFile(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return dir;
    }

    // The content written to a file and signed in place; the signed bytes.
    std::string SignedBytes(const std::string& content, const fs::path& publisher,
                            const fs::path& chain = {}) {
        const fs::path file = m_work / "to-sign.bin";
        WriteFile(file, content);
        std::vector<std::string> args = {"--key", (publisher / "key.pem").string(), "--cert",
                                         (publisher / "cert.pem").string()};
        if (!chain.empty()) {
            args.insert(args.end(), {"--chain", chain.string()});
        }
        args.push_back(file.string());
        const ToolResult result = SignFile(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::string bytes = ReadFile(file);
        fs::remove(file);
        return bytes;
    }

    fs::path m_work;
};

TEST_F(SignatureTest, OnlyAnIntactSignatureOfATrustedPublisherPasses) {
    const fs::path trusted = MakePublisher("trusted", "Trusted");
    const fs::path stranger = MakePublisher("stranger", "Stranger");
    const std::string trustedPem = ReadFile(trusted / "cert.pem");
    const std::string content = Content(100000);
    const std::string good = SignedBytes(content, trusted);
    ASSERT_EQ(good.compare(0, content.size(), content), 0) << "signing changed the content";

    struct Case {
        std::string name;
        std::function<std::string()> bytes; // nullptr: there is no file
        bool verified;
        std::function<Logged(const fs::path&)> line;
    };
    const auto unreadable = [](const fs::path& f) { return Error(Unreadable(f)); };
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
             bytes[0] ^= 0x01;
             return bytes;
         },
         false, [](const fs::path&) { return Error("Error is: 0x80096010.\n"); }},
        {"last content byte before the block changed",
         [&] {
             std::string bytes = good;
             bytes[content.size() - 1] ^= 0x80;
             return bytes;
         },
         false, [](const fs::path&) { return Error("Error is: 0x80096010.\n"); }},
        {"block cut short",
         [&] {
             std::string bytes = good;
             ReplaceBlock(bytes, [](std::string& block) { block.resize(block.size() - 10); });
             return bytes;
         },
         false, unreadable},
        {"bytes after the signature inside the block",
         [&] {
             std::string bytes = good;
             ReplaceBlock(bytes, [](std::string& block) { block += "extra"; });
             return bytes;
         },
         false, unreadable},
        {"length field reaching before the start of the file",
         [&] {
             std::string bytes = good;
             SetBlockLength(bytes, bytes.size() - kSignatureTrailerSize + 1);
             return bytes;
         },
         false, unreadable},
        {"length field far outside the file",
         [&] {
             std::string bytes = good;
             SetBlockLength(bytes, UINT64_MAX);
             return bytes;
         },
         false, unreadable},
        {"length field of zero",
         [&] {
             std::string bytes = good;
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
        fs::remove(file);
        if (c.bytes) {
            WriteFile(file, c.bytes());
        }
        TakeLines(); // signing and preparing log nothing of the check
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignatureWith(file, trustedPem), c.verified);
        EXPECT_EQ(TakeLines(), std::vector<Logged>{c.line(file)});
    }
}

TEST_F(SignatureTest, SignerMustChainToATrustedCertificate) {
    const fs::path root = MakePublisher("root", "Root");
    const fs::path intermediate = MakePublisher("intermediate", "Intermediate", root);
    const fs::path leaf = MakePublisher("leaf", "Leaf", intermediate);
    const std::string content = Content(5000);
    const fs::path chain = intermediate / "cert.pem";

    struct Case {
        std::string name;
        fs::path chain;
        fs::path trusted;
        bool verified;
    };
    const std::vector<Case> cases = {
        {"intermediate carried in the signature", chain, root, true},
        {"intermediate missing", {}, root, false},
        {"the intermediate itself trusted", {}, intermediate, true},
        {"only the leaf's sibling trusted", chain, MakePublisher("other", "Other", root), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_work / "setup.exe";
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
    const fs::path missing = m_work / "no-such.pem";

    struct Case {
        std::string name;
        std::optional<std::string> setting;
        bool verified;
        std::vector<Logged> lines;
    };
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
            platform::CSettingsStore settings;
            settings.DeleteValue(platform::Hive::Machine, kSignatureSettingsKey,
                                 CVInstallHelper::kPublisherCertificatesValue);
            if (c.setting) {
                ASSERT_TRUE(settings.SetString(platform::Hive::Machine, kSignatureSettingsKey,
                                               CVInstallHelper::kPublisherCertificatesValue,
                                               *c.setting));
            }
        }
        TakeLines();
        EXPECT_EQ(CVInstallHelper::VerifyEmbeddedSignature(file), c.verified);
        EXPECT_EQ(TakeLines(), c.lines);
    }
}

TEST_F(SignatureTest, ShippedCertificateIsTheSelfSignedPublisherCertificate) {
    const std::string pem = resources::PublisherCertificatesPem();
    std::unique_ptr<BIO, decltype(&BIO_free)> source(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert) << "the shipped PEM holds no certificate";

    char organisation[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_organizationName, organisation,
                              sizeof organisation);
    EXPECT_STREQ(organisation, "Kelvane");
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);
    // It must outlive the program by far: a certificate that ran out would
    // turn every download into a failed one.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> in20Years(
        X509_time_adj_ex(nullptr, 20 * 365, 0, nullptr), ASN1_TIME_free);
    EXPECT_LT(ASN1_TIME_compare(in20Years.get(), X509_get0_notAfter(cert.get())), 0);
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
    void SetUp() override {
        SignatureTest::SetUp();
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    void TearDown() override {
        SignatureTest::TearDown();
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    fs::path m_base = MakeReachableTempFolder("ombra-signature");
    ThrowawayUser m_user{m_base / "home"};
};

TEST_F(SignaturePrivilegeTest, RootTrustsOnlyCertificatesThatRootAloneCanChange) {
    const fs::path publisher = MakePublisher("publisher", "Test");
    const fs::path file = m_work / "setup.exe";
    WriteFile(file, SignedBytes(Content(3000), publisher));
    const fs::path pem = m_work / "publisher.pem";
    fs::copy_file(publisher / "cert.pem", pem);
    ASSERT_EQ(::chmod(pem.c_str(), 0644), 0);
    fs::path hive;
    {
        platform::CSettingsStore settings;
        hive = settings.HivePath(platform::Hive::Machine);
        ASSERT_TRUE(settings.SetString(platform::Hive::Machine, kSignatureSettingsKey,
                                       CVInstallHelper::kPublisherCertificatesValue, pem.string()));
    }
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
