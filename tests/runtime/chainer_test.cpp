// The chainer against the runtime setup stand-in, a real process that follows
// the protocol through the real shared section and event.
#include "worker/ChainServer.h"

#include "tests/runtime/RuntimeFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace ombra::test {
namespace {

constexpr Chainer::HRESULT kInstallFailed = static_cast<Chainer::HRESULT>(0x80070643);

// A chainer that keeps what it is told while it follows the setup.
class RecordingChainer : public ChainServer {
public:
    void OnProgress(unsigned char progress) override { m_progress.push_back(progress); }
    void Finished(Chainer::HRESULT result) override { m_results.push_back(result); }

    std::vector<int> m_progress;
    std::vector<Chainer::HRESULT> m_results;
};

class ChainerTest : public SandboxTest {
protected:
    ChainerTest() { m_sandbox.SetEnv("OMBRA_RUNTIME_SETUP_RECORD", m_record.string()); }

    fs::path m_record = m_sandbox.Tmp() / "runtime-setup-args";
};

TEST_F(ChainerTest, CreatesAPrivateInitialisedSectionAndEventAndRemovesThemAtTheEnd) {
    {
        ChainServer chainer;
        ASSERT_NE(chainer.GetData(), nullptr);
        EXPECT_THAT(ChainerEntries(), ElementsAre("DotNet40", "sem.DotNet40Event"));
        for (const char* file : {"/dev/shm/DotNet40", "/dev/shm/sem.DotNet40Event"}) {
            struct stat info {};
            ASSERT_EQ(::stat(file, &info), 0) << file;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
            EXPECT_EQ(info.st_uid, ::geteuid()) << file;
        }
        struct stat section {};
        ASSERT_EQ(::stat("/dev/shm/DotNet40", &section), 0);
        EXPECT_EQ(section.st_size, 1060);

        const Chainer::MmioDataStructure& data = *chainer.GetData();
        EXPECT_EQ(data.m_downloadFinished + data.m_installFinished + data.m_downloadAbort +
                      data.m_installAbort,
                  0);
        EXPECT_EQ(data.m_hrDownloadFinished, Chainer::kE_PENDING);
        EXPECT_EQ(data.m_hrInstallFinished, Chainer::kE_PENDING);
        EXPECT_EQ(data.m_hrInternalError, 0);
        EXPECT_EQ(std::u16string(data.m_szEventName), u"DotNet40Event");
        EXPECT_FALSE(chainer.IsDone());
        EXPECT_EQ(chainer.GetProgress(), 0);
    }
    EXPECT_THAT(ChainerEntries(), IsEmpty());
}

TEST_F(ChainerTest, FollowsTheSetupAndPassesItsProgressOnInOrder) {
    RecordingChainer chainer;
    EXPECT_EQ(chainer.CommandLine(RUNTIME_SETUP_EXE, " /q /norestart "),
              std::string(RUNTIME_SETUP_EXE) + " -pipe DotNet40  /q /norestart ");
    ASSERT_TRUE(chainer.Launch(RUNTIME_SETUP_EXE, " /q /norestart "));

    EXPECT_THAT(ReadLines(m_record),
                ElementsAre(RUNTIME_SETUP_EXE, "-pipe", "DotNet40", "/q", "/norestart"));
    // The stand-in moves its download and then its install on in steps of
    // 51; each signal shows the mean of the two, and the last one shows both
    // complete.
    std::vector<int> possible;
    for (int download = 0; download <= 255; download += 51) {
        possible.push_back(download / 2);
    }
    for (int install = 51; install <= 255; install += 51) {
        possible.push_back((255 + install) / 2);
    }
    ASSERT_THAT(chainer.m_progress, ::testing::Not(IsEmpty()));
    EXPECT_TRUE(std::is_sorted(chainer.m_progress.begin(), chainer.m_progress.end()))
        << ::testing::PrintToString(chainer.m_progress);
    for (int progress : chainer.m_progress) {
        EXPECT_THAT(possible, ::testing::Contains(progress));
    }
    EXPECT_EQ(chainer.m_progress.back(), 255);
    EXPECT_THAT(chainer.m_results, ElementsAre(0));
    EXPECT_TRUE(chainer.IsDone());
    // The names are gone as soon as the setup is; what it reported stays
    // readable for the progress page.
    EXPECT_THAT(ChainerEntries(), IsEmpty());
    EXPECT_EQ(chainer.GetDownloadSoFar(), 255);
    EXPECT_EQ(chainer.GetInstallSoFar(), 255);
}

TEST_F(ChainerTest, TheWaitEndsWithTheSetupAndReportsWhatItSaid) {
    struct Case {
        const char* mode;
        Chainer::HRESULT result;
        bool done;
    } cases[] = {
        {"normal", 0, true},
        {"reboot", 3010, true},
        {"fail", kInstallFailed, true},
        // Gone without the finished flags: the install result it left, or a
        // failure while that is still pending.
        {"exit-early", Chainer::kE_FAIL, false},
        {"exit-early-failed", kInstallFailed, false},
        {"crash", Chainer::kE_FAIL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_sandbox.SetEnv("OMBRA_RUNTIME_SETUP_MODE", c.mode);
        RecordingChainer chainer;
        ASSERT_TRUE(chainer.Launch(RUNTIME_SETUP_EXE, " /q /norestart "));
        EXPECT_THAT(chainer.m_results, ElementsAre(c.result));
        EXPECT_EQ(chainer.IsDone(), c.done);
        EXPECT_EQ(chainer.GetInstallResult() == Chainer::kRestartRequired,
                  c.result == Chainer::kRestartRequired);
        EXPECT_THAT(ChainerEntries(), IsEmpty());
    }
}

TEST_F(ChainerTest, ASetupThatCannotBeStartedPrintsTheLastError) {
    RecordingChainer chainer;
    ::testing::internal::CaptureStdout();
    const bool started = chainer.Launch((m_sandbox.Tmp() / "missing-setup").string(), " /q ");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(started);
    EXPECT_EQ(printed, "Last error: No such file or directory\n");
    EXPECT_THAT(chainer.m_results, IsEmpty());
    EXPECT_FALSE(fs::exists(m_record));
}

// Puts a section or event under the chainer's names, as a run of another user
// or a run of ours that died would leave it.
void PlaceSection(uid_t owner, char marker) {
    const int fd = ::shm_open("/DotNet40", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, 1060), 0);
    ASSERT_EQ(::pwrite(fd, &marker, 1, 0), 1);
    ASSERT_EQ(::fchown(fd, owner, owner), 0);
    ::close(fd);
}

void PlaceEvent(uid_t owner) {
    sem_t* event = ::sem_open("/DotNet40Event", O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(event, SEM_FAILED) << std::strerror(errno);
    ::sem_close(event);
    ASSERT_EQ(::chown("/dev/shm/sem.DotNet40Event", owner, owner), 0);
}

char SectionMarker() {
    const int fd = ::shm_open("/DotNet40", O_RDONLY, 0);
    char marker = 0;
    if (fd >= 0) {
        EXPECT_EQ(::pread(fd, &marker, 1, 0), 1);
        ::close(fd);
    }
    return marker;
}

TEST_F(ChainerTest, NamesOfAnotherUserAreLeftAloneAndNoSetupIsStarted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "placing objects of another user needs root";
    }
    constexpr uid_t kOther = 65534;
    {
        SCOPED_TRACE("section of another user");
        PlaceSection(kOther, 'x');
        RecordingChainer chainer;
        EXPECT_EQ(chainer.GetData(), nullptr);
        EXPECT_TRUE(chainer.IsDone());
        EXPECT_EQ(chainer.GetProgress(), 255);
        EXPECT_EQ(chainer.GetDownloadSoFar(), 255);
        EXPECT_FALSE(chainer.Launch(RUNTIME_SETUP_EXE, " /q /norestart "));
        EXPECT_FALSE(fs::exists(m_record)) << "the setup was started";
        EXPECT_THAT(ChainerEntries(), ElementsAre("DotNet40"));
        EXPECT_EQ(SectionMarker(), 'x');
        ::shm_unlink("/DotNet40");
    }
    {
        SCOPED_TRACE("event of another user");
        PlaceEvent(kOther);
        RecordingChainer chainer;
        EXPECT_EQ(chainer.GetData(), nullptr);
        // The section it made for nothing is gone again; the event stays.
        EXPECT_THAT(ChainerEntries(), ElementsAre("sem.DotNet40Event"));
        struct stat info {};
        ASSERT_EQ(::stat("/dev/shm/sem.DotNet40Event", &info), 0);
        EXPECT_EQ(info.st_uid, kOther);
        ::sem_unlink("/DotNet40Event");
    }
}

TEST_F(ChainerTest, ALeftoverOfOursIsReplacedButARunningChainerIsNot) {
    PlaceSection(::geteuid(), 'x');
    PlaceEvent(::geteuid());
    RecordingChainer chainer;
    ASSERT_NE(chainer.GetData(), nullptr);
    EXPECT_EQ(chainer.GetData()->m_hrInstallFinished, Chainer::kE_PENDING);
    EXPECT_EQ(SectionMarker(), 0);

    {
        RecordingChainer second;
        EXPECT_EQ(second.GetData(), nullptr);
        EXPECT_FALSE(second.Launch(RUNTIME_SETUP_EXE, " /q /norestart "));
    }
    // The running one still has both names and works.
    EXPECT_THAT(ChainerEntries(), ElementsAre("DotNet40", "sem.DotNet40Event"));
    ASSERT_TRUE(chainer.Launch(RUNTIME_SETUP_EXE, " /q /norestart "));
    EXPECT_THAT(chainer.m_results, ElementsAre(0));
    EXPECT_THAT(ChainerEntries(), IsEmpty());
}

} // namespace
} // namespace ombra::test
