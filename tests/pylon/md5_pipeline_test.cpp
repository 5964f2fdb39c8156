// The digests of a download are taken while it is written: the pipeline
// hashes what it is fed (starting over on a reset), and the check after the
// download trusts that digest only while the file is still as it was
// closed, reading the file again otherwise. A download whose signature is
// checked next also digests the signed content, leaving out the signature
// at the file's end.

#include "pylon/DigestPipeline.h"
#include "pylon/PylonDownload.h"
#include "pylon/SignedContentDigest.h"

#include "tests/pylon/PylonFixture.h"

#include "net/KVAMInternetAccess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fcntl.h>
#include <optional>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

class Md5SpeedTest : public PylonTest {};

// The identity of the file at path as it is now.
std::optional<platform::FileIdentity> IdentityOf(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto identity = platform::FileIdentity::Of(fd);
    if (fd >= 0) {
        ::close(fd);
    }
    return identity;
}

// The digest's own MD5 gives what RFC 1321 and the crypto library give, for
// every length around the ends of its 64-byte blocks and however the bytes
// are split.
TEST_F(Md5SpeedTest, TheDigestIsMd5WhateverTheLengthAndThePieces) {
    const std::pair<std::string, std::string> rfc[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, expected] : rfc) {
        pylon::CMd5 md5;
        md5.Update(text.data(), text.size());
        EXPECT_EQ(md5.Hex(), expected) << '"' << text << '"';
    }

    std::mt19937 random(26);
    std::string bytes(3 * 64 + 1, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    pylon::CMd5 md5;
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string_view whole(bytes.data(), length);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{55}, std::size_t{63}, std::size_t{64},
              std::size_t{65}, length + 1}) {
            md5.Restart();
            for (std::size_t at = 0; at < length; at += piece) {
                md5.Update(whole.data() + at, std::min(piece, length - at));
            }
            ASSERT_EQ(md5.Hex(), testbed::Md5Hex(std::string(whole)))
                << length << " bytes in pieces of " << piece;
        }
    }
}

TEST_F(Md5SpeedTest, ThePipelineHashesWhatItIsFedSinceTheLastReset) {
    // More than the pipeline holds at once: feeding waits for the hash.
    const std::string bytes(9 * 1024 * 1024 + 17, 'q');
    pylon::CMd5Pipeline pipeline;
    pipeline.Feed("thrown away", 11);
    pipeline.Reset();
    for (std::size_t at = 0; at < bytes.size(); at += 32767) {
        pipeline.Feed(bytes.data() + at, std::min<std::size_t>(32767, bytes.size() - at));
    }
    EXPECT_EQ(pipeline.Finish(), testbed::Md5Hex(bytes));
}

TEST_F(Md5SpeedTest, TheDigestTakenWhileWritingCountsWhileTheFileIsUnchanged) {
    const fs::path file = m_downloads / "package.bin";
    const std::string bytes(100000, 'p');
    const std::string right = testbed::Md5Hex(bytes);
    const std::string wrong(32, '0');
    const auto written = [&] {
        WriteFile(file, bytes);
        return IdentityOf(file);
    };
    const struct {
        const char* name;
        std::string streamed;
        bool changeAfterwards;
        bool expected;
    } cases[] = {
        // The streamed digest decides while the file is as it was closed:
        // a wrong one fails even though the file itself is right.
        {"unchanged, wrong digest", wrong, false, false},
        {"unchanged, right digest", right, false, true},
        // Rewritten since (same bytes, new times): the file is read.
        {"rewritten, wrong digest", wrong, true, true},
        // Nothing streamed: the file is read.
        {"nothing streamed", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLines().clear();
        const auto identity = written();
        ASSERT_TRUE(identity);
        if (c.changeAfterwards) {
            // Another inode: replaced under the same name.
            fs::remove(file);
            WriteFile(file, bytes);
        }
        EXPECT_EQ(pylon::ValidateWrittenMD5(file.string(), right, c.streamed, identity),
                  c.expected);
        EXPECT_TRUE(Logged(c.expected ? 2 : 1, c.expected ? "Md5 of file validated."
                                                          : "Md5(" + wrong +
                                                                ") of file failed validation. "
                                                                "Download will not be processed."))
            << AllLines();
    }
}

std::array<unsigned char, 32> Sha256(const std::string& bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr),
              1);
    return digest;
}

// The file layout of a signature without the signature itself: the digest
// reads only the layout. length is the length field, which need not fit.
std::string WithSignatureBlock(const std::string& content, std::size_t block, uint64_t length) {
    std::string bytes = content + RandomBytes(block, 3);
    for (int i = 0; i < 8; ++i) {
        bytes += static_cast<char>(length >> (8 * i) & 0xFF);
    }
    return bytes + CVInstallHelper::kSignatureMarker;
}

std::optional<pylon::CSignedContentDigest::Result> DigestInPieces(const std::string& bytes,
                                                                  std::size_t piece) {
    pylon::CSignedContentDigest digest;
    digest.Update("earlier bytes", 13);
    digest.Restart();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        digest.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return digest.Finish();
}

TEST_F(Md5SpeedTest, TheSignedContentDigestLeavesOutTheSignatureWhereverThePiecesBreak) {
    constexpr std::size_t kMaxBlock = CVInstallHelper::kMaxSignatureSize;
    const struct {
        const char* name;
        std::size_t content;
        std::size_t block;
    } cases[] = {
        {"no content", 0, 700},
        {"all of it held back", 1000, 2000},
        {"content beyond what is held back", 3 * 1024 * 1024 + 5, 2000},
        {"the largest signature", 2 * 1024 * 1024, kMaxBlock},
        {"the largest signature, little content", 10, kMaxBlock},
    };
    for (const auto& c : cases) {
        const std::string content = RandomBytes(c.content, 11);
        const std::string bytes = WithSignatureBlock(content, c.block, c.block);
        for (const std::size_t piece : {std::size_t{4093}, std::size_t{65536}, bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const auto result = DigestInPieces(bytes, piece);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->contentSize, c.content);
            EXPECT_EQ(result->sha256, Sha256(content));
        }
    }
}

TEST_F(Md5SpeedTest, BytesThatEndInNoReadableSignatureHaveNoContentDigest) {
    const std::string content = RandomBytes(5000, 5);
    std::string noMarker = WithSignatureBlock(content, 100, 100);
    noMarker.back() = 'X';
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no marker", noMarker},
        {"shorter than a trailer", std::string(CVInstallHelper::kSignatureMarker)},
        {"a length of 0", WithSignatureBlock(content, 100, 0)},
        {"a length beyond the file", WithSignatureBlock(content, 100, 5000 + 100 + 1)},
        {"a length beyond any signature",
         WithSignatureBlock(RandomBytes(2 << 20, 6), 100, CVInstallHelper::kMaxSignatureSize + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DigestInPieces(c.bytes, 4096));
    }
}

TEST_F(Md5SpeedTest, ADownloadAskedForItDigestsTheSignedContentOfTheFileItLeaves) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::string content = RandomBytes(3 * kMiB, 9);
    const std::string signedBytes = WithSignatureBlock(content, 3000, 3000);
    KVInternetSettings settings;
    settings.retry.firstPause = std::chrono::milliseconds(1);
    pylon::SetInternetSettings(settings);
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> cuts;
        bool digested;
    } cases[] = {
        {"signed", signedBytes, {}, true},
        // Each continued answer hashes the kept bytes again first.
        {"signed, continued after cuts", signedBytes, {kMiB, signedBytes.size() - 100}, true},
        {"not signed", content, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
        m_service.ClearRequests();
        m_service.AddPackage("setup-7.1.bin", c.bytes);
        testbed::PackageFault fault;
        fault.cutOnceAt = c.cuts;
        m_service.SetPackageFault("setup-7.1.bin", fault);
        m_service.SetManifest(
            405, "Software", "*",
            testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1", false)}));
        pylon::ScopedSignedContentDigest scope;
        std::string path;
        uint32_t status = 0;
        ASSERT_EQ(pylon::PylonDownload(Request("Software", "6.0"), m_downloads.string(), path, 1024,
                                       status, nullptr, nullptr, nullptr),
                  1)
            << AllLines();
        ASSERT_EQ(path, (m_downloads / "setup-7.1.bin").string());
        EXPECT_EQ(m_service.PackageRequests().size(), c.cuts.size() + 1);
        ASSERT_EQ(scope.last.has_value(), c.digested);
        if (!c.digested) {
            continue;
        }
        EXPECT_TRUE(scope.last->file == IdentityOf(path));
        EXPECT_EQ(scope.last->contentSize, content.size());
        EXPECT_EQ(scope.last->sha256, Sha256(content));
    }
}

} // namespace
} // namespace ombra::test
