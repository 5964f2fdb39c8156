/*
 * Tests the size-based roll-over of the log. With SetMaxSizeMiB(1), a log that already holds 1 MiB
 * after its BOM is moved to one of three back-ups, InstallOmbra_1.csv to InstallOmbra_3.csv, and a
 * new log with a header takes its place. The fixture fills the log and plants back-ups with chosen
 * modification times. The tests check which back-up receives the old content, what happens when no
 * back-up slot can be replaced, and that a zero limit turns roll-over off.
 */
#include "tests/log/LogTestSupport.h"

#include <array>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// The size of the filler in bytes; the two BOM bytes come on top of it.
constexpr std::size_t kMiB = 1048576;

class RollOverTest : public LogTest {
protected:
    fs::path Backup(int number) const {
        return m_folder / ("InstallOmbra_" + std::to_string(number) + ".csv");
    }

    // A log that has just reached the limit of 1 MiB.
    void FillLog() { WriteFile(LogPath(), "\xFF\xFE" + std::string(kMiB, 'x')); }

    // Sets both the access and modification times to whole seconds; flag 0 follows links, so a
    // planted back-up is dated itself.
    static void SetModified(const fs::path& path, std::time_t time) {
        const timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    void OpenWithOneMiBLimit() {
        Open(LOG_LEVEL_TRACE);
        CClientLogger::SetMaxSizeMiB(1);
    }
};

// True when bytes ends with the UTF-16 form of the ASCII line and CR LF.
bool EndsWithLine(const std::string& bytes, const std::string& line) {
    const std::string tail = Utf16Le(line + "\r\n");
    return bytes.size() >= tail.size() &&
           bytes.compare(bytes.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(RollOverTest, FullLogMovesToAFreeOrTheOldestBackup) {
    struct Case {
        const char* name;
        std::array<std::optional<int>, 3> ages; // seconds from now; nullopt: no such back-up
        int replaced;
    };
    // A free number is taken first even when an older back-up exists: with 1 and 2 present, 3 is
    // used. With all three present, the earliest time wins and ties go to the lower number. When
    // every time lies after now, number 1 is chosen rather than 2, the earliest.
    const Case cases[] = {
        {"no back-ups yet", {std::nullopt, std::nullopt, std::nullopt}, 1},
        {"first free number before the oldest", {-300, -100, std::nullopt}, 3},
        {"oldest replaced", {-100, -300, -200}, 2},
        {"equal times: lowest number", {-100, -300, -300}, 2},
        {"all newer than now: number 1", {300, 100, 200}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CClientLogger::Destroy();
        // Clearing the folder removes the back-ups and the log of the previous case.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        FillLog();
        const std::time_t now = std::time(nullptr);
        for (int number = 1; number <= 3; ++number) {
            if (const auto age = c.ages[number - 1]) {
                WriteFile(Backup(number), "backup " + std::to_string(number));
                SetModified(Backup(number), now + *age);
            }
        }

        // The writer is created after the back-ups are planted, so it sees them as they would be
        // found at the start of a run.
        OpenWithOneMiBLimit();
        // The run's first message still goes into the full file: the size
        // is learnt when the file is opened.
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "before roll-over");
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "after roll-over");

        for (int number = 1; number <= 3; ++number) {
            SCOPED_TRACE(number);
            const std::string backup = ReadFile(Backup(number));
            if (number == c.replaced) {
                // The chosen back-up holds the old file byte for byte, with the last line written
                // before the roll-over at its end.
                EXPECT_EQ(backup.compare(0, 2 + kMiB, "\xFF\xFE" + std::string(kMiB, 'x')), 0);
                EXPECT_TRUE(EndsWithLine(backup, "C::M:\tbefore roll-over"));
            } else if (c.ages[number - 1]) {
                EXPECT_EQ(backup, "backup " + std::to_string(number));
            } else {
                EXPECT_FALSE(fs::exists(Backup(number)));
            }
        }
        // The new log has its own header and only the message written after the roll-over.
        EXPECT_EQ(OnlyMessage(), u"after roll-over");
    }
}

TEST_F(RollOverTest, FailedRenameKeepsGrowingAndRetriesWithAHeaderEachTime) {
    FillLog();
    // A non-empty folder in every back-up slot cannot be replaced.
    for (int number = 1; number <= 3; ++number) {
        fs::create_directories(Backup(number));
        WriteFile(Backup(number) / "inside", "x");
    }
    OpenWithOneMiBLimit();
    // The size stays over the limit because no rename succeeds, so each message retries. Each
    // retry writes a header before its line, giving three header and line pairs after the original
    // 1 MiB.
    for (const char* message : {"one", "two", "three"}) {
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "%s", message);
    }

    const std::string bytes = ReadFile(LogPath());
    ASSERT_GT(bytes.size(), 2 + kMiB);
    ASSERT_EQ(bytes.compare(0, 2 + kMiB, "\xFF\xFE" + std::string(kMiB, 'x')), 0);
    const auto lines = SplitLines(Units(bytes.substr(2 + kMiB)));
    ASSERT_EQ(lines.size(), 6u);
    const char16_t* messages[] = {u"one", u"two", u"three"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Narrow(lines[2 * i]), kHeaderLine);
        const auto fields = ParseLine(lines[2 * i + 1]);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->message, messages[i]);
    }
    for (int number = 1; number <= 3; ++number) {
        // The back-up folders and their contents are left untouched.
        EXPECT_EQ(ReadFile(Backup(number) / "inside"), "x");
    }
}

TEST_F(RollOverTest, NoLimitNeverRollsOver) {
    FillLog();
    Open(LOG_LEVEL_TRACE);
    // 0 means no limit, so even a file already at 1 MiB keeps growing in place.
    CClientLogger::SetMaxSizeMiB(0);
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "one");
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "two");
    EXPECT_FALSE(fs::exists(Backup(1)));
    EXPECT_TRUE(EndsWithLine(ReadFile(LogPath()), "C::M:\ttwo"));
}

} // namespace
} // namespace ombra::test
