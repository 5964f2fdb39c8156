// The MD5 of a download is taken while it is written: the pipeline hashes
// what it is fed (starting over on a reset), and the check after the
// download trusts that digest only while the file is still as it was
// closed, reading the file again otherwise.

#include "pylon/DigestPipeline.h"
#include "pylon/PylonDownload.h"

#include "tests/pylon/PylonFixture.h"

#include "net/KVAMInternetAccess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

class Md5SpeedTest : public PylonTest {};

TEST_F(Md5SpeedTest, ThePipelineHashesWhatItIsFedSinceTheLastReset) {
    const std::string bytes(3 * 1024 * 1024 + 17, 'q');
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
        const int fd = ::open(file.c_str(), O_RDONLY);
        auto identity = KVFileIdentity::Of(fd);
        ::close(fd);
        return identity;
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

} // namespace
} // namespace ombra::test
