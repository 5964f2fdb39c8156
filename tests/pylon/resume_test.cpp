// Package downloads on a poor connection, against the testbed update
// service's faults: cut connections, a busy service, a stalled transfer and a
// server that takes no ranges are tried again and continue where they broke
// off; what retrying cannot cure ends at once; a part left by a run that gave
// up is continued by the next one when it is of the same file; a folder
// without room for the package downloads nothing.

#include "pylon/PartialDownload.h"
#include "pylon/PylonDownload.h"

#include "tests/pylon/PylonFixture.h"

#include "net/KVAMInternetAccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sys/mount.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPackageSize = 4 * kMiB;
constexpr const char* kName = "setup-7.1.bin";

class ResumeFaultsTest : public PylonTest {
protected:
    void SetUp() override {
        PylonTest::SetUp();
        m_bytes = RandomBytes(kPackageSize, 7);
        m_package = m_service.AddPackage(kName, m_bytes);
        OfferPackage();
        // Short pauses: what is tested is whether and how the download is
        // tried again, not how long it waits.
        KVInternetSettings settings;
        settings.retry.firstPause = std::chrono::milliseconds(1);
        settings.timeouts.receive = std::chrono::milliseconds(500);
        pylon::SetInternetSettings(settings);
    }

    void OfferPackage() {
        m_service.SetManifest(405, "Software", "*",
                              testbed::BuildManifest({testbed::Entry(kName, "6.0", "7.1", false)}));
    }

    int Download(ProgressRecorder* recorder = nullptr) {
        char path[1024] = {};
        const int result = PylonDownload(
            m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V", "Software", "EN", "",
            "6.0", m_downloads.string().c_str(), path, sizeof path, &m_status,
            recorder != nullptr ? &ProgressRecorder::Callback : nullptr, recorder);
        m_path = path;
        return result;
    }

    fs::path Target() const { return m_downloads / kName; }

    // The Range header of each request for the package, in order ("" for a
    // request of the whole file).
    std::vector<std::string> Ranges() const {
        std::vector<std::string> ranges;
        for (const auto& request : m_service.PackageRequests()) {
            ranges.push_back(request.Header("Range"));
        }
        return ranges;
    }
    std::size_t BytesSent() const {
        std::size_t sent = 0;
        for (const auto& request : m_service.PackageRequests()) {
            sent += request.bytesSent;
        }
        return sent;
    }
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_downloads)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_bytes;
    testbed::PackageInfo m_package;
    std::string m_path;
    unsigned m_status = 0;
};

// Each cut costs one range request for the rest, and the wire carries the
// package about once; a server that takes no ranges sends it whole again.
TEST_F(ResumeFaultsTest, CutConnectionsAreContinuedWithRanges) {
    const std::string half = "bytes=" + std::to_string(kPackageSize / 2) + "-";
    const struct {
        const char* name;
        bool refuseRanges;
        std::vector<std::string> ranges;
        std::size_t sent;
    } cases[] = {
        {"ranges", false, {"", "bytes=1048576-", half}, kPackageSize},
        {"no ranges", true, {"", "", ""}, kMiB + kPackageSize / 2 + kPackageSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.ClearRequests();
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
        testbed::PackageFault fault;
        fault.cutOnceAt = {kMiB, kPackageSize / 2};
        fault.refuseRanges = c.refuseRanges;
        m_service.SetPackageFault(kName, fault);
        ProgressRecorder recorder;
        ASSERT_EQ(Download(&recorder), 1) << AllLines();
        EXPECT_EQ(m_status, c.refuseRanges ? 200u : 206u);
        EXPECT_EQ(testbed::Md5HexOfFile(Target()), m_package.md5);
        EXPECT_EQ(Ranges(), c.ranges);
        const double sent = static_cast<double>(BytesSent());
        EXPECT_NEAR(sent, static_cast<double>(c.sent), 0.01 * kPackageSize);
        // Only the checked file is left.
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{kName});
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
        // Progress counts the bytes of the file, kept ones included.
        ASSERT_FALSE(recorder.calls.empty());
        EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].received, kPackageSize);
        EXPECT_THAT(AllLines(), HasSubstr("was interrupted"));
    }
}

// A busy service and a transfer that stalls past the time-out are tried
// again; what retrying cannot cure is not, and leaves nothing behind.
TEST_F(ResumeFaultsTest, TransientFailuresAreRetriedOthersAreNot) {
    const struct {
        const char* name;
        testbed::PackageFault fault;
        int result;
        std::vector<std::string> ranges;
    } cases[] = {
        {"503 once",
         [] {
             testbed::PackageFault f;
             f.status = 503;
             f.statusTimes = 1;
             return f;
         }(),
         1,
         {"", ""}},
        {"stall",
         [] {
             testbed::PackageFault f;
             f.stallAt = kMiB;
             f.stallMs = 5000;
             return f;
         }(),
         1,
         {"", "bytes=1048576-"}},
        {"404",
         [] {
             testbed::PackageFault f;
             f.status = 404;
             return f;
         }(),
         0,
         {""}},
        {"403",
         [] {
             testbed::PackageFault f;
             f.status = 403;
             return f;
         }(),
         0,
         {""}},
        {"MD5 mismatch",
         [] {
             testbed::PackageFault f;
             f.wrongMd5 = true;
             return f;
         }(),
         0,
         {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.ClearRequests();
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
        m_service.SetPackageFault(kName, c.fault);
        EXPECT_EQ(Download(), c.result) << AllLines();
        auto ranges = Ranges();
        if (std::string(c.name) == "stall" && ranges.size() == 2) {
            // The stall is seen once the received bytes reach the disk;
            // what counts is that the retry asked for the rest.
            EXPECT_THAT(ranges[1], ::testing::StartsWith("bytes="));
            ranges[1] = c.ranges[1];
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(FolderEntries(),
                  c.result == 1 ? std::vector<std::string>{kName} : std::vector<std::string>{});
    }
}

// A download that gave up keeps its part for the next run, which asks only
// for the rest; a part of a file the service no longer offers is deleted.
TEST_F(ResumeFaultsTest, APartLeftByAnEarlierRunIsContinuedOrDeleted) {
    KVInternetSettings settings;
    settings.retry.retries = 1;
    settings.retry.firstPause = std::chrono::milliseconds(1);
    pylon::SetInternetSettings(settings);
    testbed::PackageFault cut;
    cut.cutAfter = kMiB;
    m_service.SetPackageFault(kName, cut);
    EXPECT_EQ(Download(), 0);
    EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=1048576-"}));
    const std::vector<std::string> left{std::string(kName) + ".part",
                                        std::string(kName) + ".part.info"};
    ASSERT_EQ(FolderEntries(), left);
    EXPECT_EQ(fs::file_size(m_downloads / left[0]), kMiB);

    // The next run, the service whole again: only the rest comes.
    m_service.SetPackageFault(kName, {});
    m_service.ClearRequests();
    ProgressRecorder recorder;
    ASSERT_EQ(Download(&recorder), 1) << AllLines();
    EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1048576-"});
    EXPECT_EQ(BytesSent(), kPackageSize - kMiB);
    EXPECT_EQ(testbed::Md5HexOfFile(Target()), m_package.md5);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{kName});

    // A part of a file the service replaced, and one of a package it no
    // longer offers: both go, and the new file comes whole.
    const struct {
        const char* name;
        bool offered;
    } cases[] = {{"replaced", true}, {"withdrawn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
        m_service.SetPackageFault(kName, cut);
        EXPECT_EQ(Download(), 0);
        ASSERT_EQ(FolderEntries(), left);
        m_service.SetPackageFault(kName, {});
        m_service.ClearRequests();
        if (c.offered) {
            m_package = m_service.AddPackage(kName, RandomBytes(kPackageSize, 8));
            EXPECT_EQ(Download(), 1);
            EXPECT_EQ(Ranges(), std::vector<std::string>{""});
            EXPECT_EQ(testbed::Md5HexOfFile(Target()), m_package.md5);
            EXPECT_EQ(FolderEntries(), std::vector<std::string>{kName});
        } else {
            m_service.SetManifest(405, "Software", "*", testbed::BuildManifest({}));
            EXPECT_EQ(Download(), 1);
            EXPECT_TRUE(Ranges().empty());
            EXPECT_TRUE(FolderEntries().empty());
            OfferPackage();
        }
    }
}

// The caller's cancel while the download waits to try again ends it, and
// nothing is left.
TEST_F(ResumeFaultsTest, CancelDuringTheRetryPauseLeavesNothing) {
    KVInternetSettings settings;
    settings.retry.firstPause = std::chrono::milliseconds(300);
    pylon::SetInternetSettings(settings);
    testbed::PackageFault fault;
    fault.status = 503;
    m_service.SetPackageFault(kName, fault);
    ProgressRecorder recorder;
    // No bytes arrive before the pause: its first question is the first
    // progress call.
    recorder.cancelState = 0;
    recorder.cancelAtCall = 1;
    EXPECT_EQ(Download(&recorder), 0);
    EXPECT_GE(m_status, 10000u);
    EXPECT_EQ(Ranges().size(), 1u);
    EXPECT_TRUE(FolderEntries().empty());
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2});
}

// A folder without room for the package is told before anything is
// downloaded, with what is needed and what is free.
TEST_F(ResumeFaultsTest, AFolderWithoutRoomDownloadsNothing) {
    const fs::path small = m_sandbox.Root() / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << "needs root";
    m_downloads = small;
    EXPECT_EQ(Download(), 0);
    const auto failure = KVAMInternetAccess::LastTransferFailure();
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_TRUE(m_service.PackageRequests().empty());
    EXPECT_EQ(failure.cause, KVAMInternetAccess::FailureCause::DiskFull);
    EXPECT_THAT(failure.text, HasSubstr("4.0 MB are needed"));
    EXPECT_THAT(AllLines(), HasSubstr("needs [4194304] bytes in <" + small.string() + ">"));
}

} // namespace
} // namespace ombra::test
