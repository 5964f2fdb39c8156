/*
 * Exercises the process-wide CClientLogger through LogMessage, LogMessageWithError and LogLine,
 * then reads back the UTF-16LE tab-separated file it writes. Each test sets up a writer with Open
 * or CreateAndConfigure plus a threshold, logs, and parses the lines with the shared readers. The
 * checks cover exact bytes, level filtering, line-break replacement, UTF-8 decoding, the 2047-unit
 * cut, error-code text, per-run headers across processes, folder validation, file mode and symlink
 * refusal. The writer is global, so cases that loop destroy it and remove the file before
 * reconfiguring; this way each written case starts with a fresh header.
 */
#include "tests/log/LogTestSupport.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

TEST_F(LogTest, FirstMessageWritesBomHeaderAndLineByteForByte) {
    Open(LOG_LEVEL_TRACE);
    // Wall-clock and monotonic readings are taken on both sides of the call, so the logged date
    // and tick can be checked to fall within it.
    const std::time_t before = std::time(nullptr);
    const uint64_t tickBefore = MonotonicNs();
    // A printf-style format with an int, a string and multibyte UTF-8 text; the expected bytes
    // below show the text reaching the file as UTF-16, including a surrogate pair.
    LogMessage(LOG_LEVEL_TRACE, "InstallOmbra", "CTest::Run",
               "Value %d <%s> \xC3\xA9\xF0\x9F\x98\x80", 42, "x");
    const uint64_t tickAfter = MonotonicNs();
    const std::time_t after = std::time(nullptr);

    const std::string bytes = ReadFile(LogPath());
    const auto lines = LogLines(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    const auto fields = ParseLine(lines[1]);
    ASSERT_TRUE(fields);

    // PID and TID are right-aligned to at least four characters, the form Padded builds with %4u.
    EXPECT_EQ(fields->pid, Padded(::getpid()));
    EXPECT_EQ(fields->tid, Padded(::gettid()));

    // Local wall-clock time, zero-padded, within the call.
    ASSERT_TRUE(std::regex_match(fields->dateTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << fields->dateTime;
    std::tm local{};
    ASSERT_NE(::strptime(fields->dateTime.c_str(), "%Y-%m-%d %H:%M:%S", &local), nullptr);
    // The logged text carries no daylight-saving flag, so -1 lets mktime decide; mktime then turns
    // the local time back into a time_t that can be compared with the bracket.
    local.tm_isdst = -1;
    const std::time_t written = std::mktime(&local);
    EXPECT_GE(written, before);
    // Both bounds are whole seconds, and the logged time is truncated to a second, so before <=
    // written <= after holds even when the call straddles a second boundary.
    EXPECT_LE(written, after);

    // The raw monotonic counter in nanoseconds, taken within the call.
    ASSERT_TRUE(std::regex_match(fields->tick, std::regex(R"(\d+)"))) << fields->tick;
    const uint64_t tick = std::strtoull(fields->tick.c_str(), nullptr, 10);
    // The tick is the raw CLOCK_MONOTONIC value in nanoseconds, the same clock MonotonicNs reads,
    // so the two readings bound it directly.
    EXPECT_GE(tick, tickBefore);
    EXPECT_LE(tick, tickAfter);

    // The whole file: the BOM bytes FF FE, the header, then one tab-separated line whose context
    // has gained a trailing colon. The PID, TID, date and tick read from the file are spliced in
    // because they cannot be predicted.
    const std::string expected =
        std::string("\xFF\xFE") +
        Utf16Le("Type\tPID\tTID\tDateTime(local)\tTickCount(local)\tSystem\tContext\tMessage\r\n") +
        Utf16Le("TRA \t" + fields->pid + "\t" + fields->tid + "\t" + fields->dateTime + "\t" +
                fields->tick + "\tInstallOmbra\tCTest::Run:\tValue 42 <x> ") +
        // U+00E9, then U+1F600 as a surrogate pair, then CR LF.
        std::string("\xE9\x00\x3D\xD8\x00\xDE\r\x00\n\x00", 10);
    EXPECT_EQ(bytes, expected);
}

TEST_F(LogTest, LevelAndThresholdDecideForAllThreeCalls) {
    // A sentinel threshold meaning SetThreshold is never called for that case.
    constexpr int kNotSet = -100;
    struct Case {
        int threshold;
        int level;
        const char* type; // null: nothing is written
    };
    // Only levels from 1 up to the threshold produce a line, typed ERR for 1, TRA for 2 and VER
    // for 3. Levels 0, -1 and 4 are dropped, and with threshold 0 even level 1 is dropped.
    const Case cases[] =
        {
            {2, 0, nullptr},       {2, 4, nullptr}, {2, -1, nullptr}, {2, 3, nullptr},
            {2, 2, "TRA "},        {2, 1, "ERR "},  {3, 3, "VER "},   {0, 1, nullptr},
            {kNotSet, 1, nullptr}, // a new writer writes nothing until told
        };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", level " +
                     std::to_string(c.level));
        // The file is removed on every pass, so each written case starts with a header, and the
        // three calls give exactly four lines.
        CClientLogger::Destroy();
        fs::remove(LogPath());
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_folder, "InstallOmbra"));
        if (c.threshold != kNotSet) {
            CClientLogger::SetThreshold(c.threshold);
        }
        LogMessage(c.level, "S", "C::M", "message %d", 1);
        // 5 is the error code; its text is appended to the message, but the type column is still
        // chosen by the level alone.
        LogMessageWithError(5, c.level, "S", "C::M", "with error");
        LogLine(c.level, "S", "C::M", "line");
        if (c.type == nullptr) {
            // A suppressed message must not even create the file.
            EXPECT_FALSE(fs::exists(LogPath()));
            continue;
        }
        const auto lines = LogLines(LogPath());
        ASSERT_EQ(lines.size(), 4u);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto fields = ParseLine(lines[i]);
            ASSERT_TRUE(fields);
            EXPECT_EQ(fields->type, c.type);
        }
    }
}

TEST_F(LogTest, LineBreaksBecomeBlanksAndTabsStay) {
    Open(LOG_LEVEL_TRACE);
    // CR LF becomes two blanks, and a lone LF or CR becomes one blank, in the context as well as
    // in the message. Tabs inside the message stay; ParseLine tolerates them because the message
    // is the last column.
    LogMessage(LOG_LEVEL_TRACE, "S", "CA::B\r\nC", "one\r\ntwo\tthree\nfour\r");
    // An already formatted line keeps its percent signs.
    LogLine(LOG_LEVEL_TRACE, "S", "C::D", "100%d\r\n");

    const auto lines = LogLines(LogPath());
    ASSERT_EQ(lines.size(), 3u);
    const auto first = ParseLine(lines[1]);
    ASSERT_TRUE(first);
    // The logger appends the colon after the context itself.
    EXPECT_EQ(first->context, "CA::B  C:");
    EXPECT_EQ(first->message, u"one  two\tthree four ");
    const auto second = ParseLine(lines[2]);
    ASSERT_TRUE(second);
    // LogLine does no formatting, so %d stays literal, while its CR LF still turns into two
    // blanks.
    EXPECT_EQ(second->message, u"100%d  ");
}

TEST_F(LogTest, MessageIsCutAt2047UnitsWithoutSplittingAPair) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::u16string emojiUnits = u"\U0001F600";
    std::string euros;
    for (int i = 0; i < 3000; ++i) {
        euros += "\xE2\x82\xAC";
    }
    struct Case {
        const char* name;
        std::string input;
        std::u16string expected;
    };
    // The limit counts UTF-16 units, not bytes. 2046 'a' plus a two-unit character would need 2048
    // units, so the whole pair is dropped; 2045 plus the pair ends exactly at 2047 and is kept. A
    // three-byte character is one unit, and each invalid byte becomes one U+FFFD unit.
    const Case cases[] = {
        {"3000 characters", std::string(3000, 'a'), std::u16string(2047, u'a')},
        {"exactly 2047", std::string(2047, 'a'), std::u16string(2047, u'a')},
        {"pair that would end at 2048", std::string(2046, 'a') + emoji, std::u16string(2046, u'a')},
        {"pair that ends at 2047", std::string(2045, 'a') + emoji,
         std::u16string(2045, u'a') + emojiUnits},
        {"three-byte characters count once", euros, std::u16string(2047, u'\u20AC')},
        {"invalid bytes count once each", std::string(3000, '\xFF'),
         std::u16string(2047, u'\uFFFD')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(LogPath());
        // Open recreates the writer after the file is removed, so every case gets a header and a
        // single line for OnlyMessage.
        Open(LOG_LEVEL_TRACE);
        // Passing the input through %s keeps its bytes from being read as conversions.
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "%s", c.input.c_str());
        EXPECT_EQ(OnlyMessage(), c.expected);
    }
}

TEST_F(LogTest, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string input;
        std::u16string expected;
    };
    // Decoding replaces only what is broken. A sequence cut short, whether by the end or by a
    // valid character, gives one replacement for the cut part. An overlong form, an encoded
    // surrogate and a code point past the maximum give one replacement per byte.
    const Case cases[] = {
        {"stray byte",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"lone continuation byte",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"sequence cut by the end", "a\xE2\x82", u"a\uFFFD"},
        {"sequence cut by a valid character", "\xE2\x82z", u"\uFFFDz"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"four-byte sequence cut short", "\xF0\x9F\x98!", u"\uFFFD!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(LogPath());
        Open(LOG_LEVEL_TRACE);
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "%s", c.input.c_str());
        EXPECT_EQ(OnlyMessage(), c.expected);
    }
}

TEST_F(LogTest, ErrorCodeAppendsItsSystemText) {
    struct Case {
        uint32_t code;
        std::u16string suffix;
    };
    const Case cases[] = {
        {5, u" [Error 5, Input/output error]."},
        // Facility 8: only the low half counts, also in the number shown.
        {0x80080005, u" [Error 5, Input/output error]."},
        {0x80004005, u" [Error 2147500037, Unspecified error]."},
        {0x80070005, u" [Error 2147942405, Access is denied]."},
        // No text of its own: the message stands alone.
        {4000, u""},
        {0x20001234, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        fs::remove(LogPath());
        Open(LOG_LEVEL_TRACE);
        LogMessageWithError(c.code, LOG_LEVEL_TRACE, "S", "C::M", "Open <%s> failed", "a.txt");
        // The suffix is a blank, then "[Error n, text]" and a full stop, appended right after the
        // formatted message.
        EXPECT_EQ(OnlyMessage(), u"Open <a.txt> failed" + c.suffix);
    }
}

TEST_F(LogTest, ErrorTextTakesItsRoomFromTheMessage) {
    Open(LOG_LEVEL_TRACE);
    const std::string longText(3000, 'a');
    // The message is cut to 2047 minus the length of the error text, 2047 - 18 = 2029 'a' units,
    // and the whole suffix then follows that cut.
    LogMessageWithError(5, LOG_LEVEL_ERROR, "S", "C::M", "%s", longText.c_str());
    // "Input/output error" is 18 units long.
    EXPECT_EQ(OnlyMessage(), std::u16string(2047 - 18, u'a') + u" [Error 5, Input/output error].");
}

TEST_F(LogTest, EveryRunStartsWithAHeaderInTheSameFile) {
    Open(LOG_LEVEL_TRACE);
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "first run");

    // fork gives a second process that appends to the same file through a writer of its own, as a
    // separate run of the program would.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The second run: a process of its own with a writer of its own.
        CClientLogger::Destroy();
        // The result is passed out through the exit status, because assertion failures in the
        // forked child would not reach the parent's test report.
        const bool configured = CClientLogger::CreateAndConfigure(m_folder, "InstallOmbra");
        CClientLogger::SetThreshold(LOG_LEVEL_TRACE);
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "second run");
        ::_exit(configured ? 0 : 1);
    }
    int status = 0;
    // Waiting means the child's lines are in the file before the parent writes again, which fixes
    // the line order checked below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The first run goes on behind the second run's lines without a header.
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "first run again");
    // A writer created anew starts with a header, like a new run.
    Open(LOG_LEVEL_TRACE);
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "third run");

    struct Expected {
        pid_t pid; // 0: a header line
        const char16_t* message;
    };
    const Expected expected[] = {
        {0, nullptr},
        {::getpid(), u"first run"},
        {0, nullptr},
        {child, u"second run"},
        {::getpid(), u"first run again"},
        {0, nullptr},
        {::getpid(), u"third run"},
    };
    const auto lines = LogLines(LogPath());
    // Seven lines: three headers, one for each writer created, and four messages.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i].pid == 0) {
            EXPECT_EQ(Narrow(lines[i]), kHeaderLine);
            continue;
        }
        const auto fields = ParseLine(lines[i]);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->pid, Padded(expected[i].pid));
        EXPECT_EQ(fields->message, expected[i].message);
    }
}

// Creates a folder whose path is exactly length characters long.
fs::path FolderOfLength(const fs::path& root, std::size_t length) {
    // Worked example: with a 50-character root and length 259, one 200-character segment brings
    // the path to 251; since 8 is not above 202, the last segment gets 259 - 251 - 1 = 7 'e'
    // characters.
    std::string path = root.string();
    // Segments are added only while more than 202 characters remain, which leaves room for the
    // final segment's slash and at least one character.
    while (length - path.size() > 202) {
        path += "/" + std::string(200, 'd');
    }
    path += "/" + std::string(length - path.size() - 1, 'e');
    fs::create_directories(path);
    return path;
}

TEST_F(LogTest, ConfigureAcceptsOnlyAnExistingShortFolderAndABaseName) {
    const fs::path regularFile = m_sandbox.Root() / "file";
    WriteFile(regularFile, "x");
    struct Case {
        const char* name;
        fs::path folder;
        std::string baseName;
        fs::path logFile; // empty: refused
    };
    const fs::path longest = FolderOfLength(m_sandbox.Root(), 259);
    // 259 characters is the longest folder accepted and 260 is refused. Refused folders return
    // false and leave FilePath empty, because the writer was destroyed just before. Trailing
    // separators are dropped before the base name and .csv are joined.
    const Case cases[] = {
        {"259 characters", longest, "InstallOmbra", longest / "InstallOmbra.csv"},
        {"260 characters", FolderOfLength(m_sandbox.Root(), 260), "InstallOmbra", {}},
        {"missing folder", m_sandbox.Root() / "missing", "InstallOmbra", {}},
        {"a file, not a folder", regularFile, "InstallOmbra", {}},
        {"empty base name", m_folder, "", {}},
        {"trailing separators", m_folder.string() + "///", "Other", m_folder / "Other.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CClientLogger::Destroy();
        EXPECT_EQ(CClientLogger::CreateAndConfigure(c.folder, c.baseName), !c.logFile.empty());
        EXPECT_EQ(CClientLogger::FilePath(), c.logFile);
        // Logging after a refused configuration must go nowhere; a file is checked only for the
        // accepted cases.
        CClientLogger::SetThreshold(LOG_LEVEL_TRACE);
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "configured");
        if (!c.logFile.empty()) {
            // A header plus the single message.
            EXPECT_EQ(LogLines(c.logFile).size(), 2u);
        }
    }
}

TEST_F(LogTest, RefusedFolderKeepsThePreviousConfiguration) {
    Open(LOG_LEVEL_TRACE);
    // A refused folder returns false, but the file configured before, and its threshold, stay in
    // use.
    EXPECT_FALSE(CClientLogger::CreateAndConfigure(m_sandbox.Root() / "missing", "Other"));
    EXPECT_EQ(CClientLogger::FilePath(), LogPath());
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "still here");
    EXPECT_EQ(OnlyMessage(), u"still here");
}

TEST_F(LogTest, FileIsWritableByItsOwnerOnly) {
    // With no umask, the mode asked for is the mode the file gets.
    const mode_t previous = ::umask(0);
    Open(LOG_LEVEL_TRACE);
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "mode");
    ::umask(previous);
    // Masking st_mode with 07777 keeps only the permission bits; 0644 is read-write for the owner
    // and read-only for group and others.
    struct stat status {};
    ASSERT_EQ(::stat(LogPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(LogTest, SymlinkInPlaceOfTheLogIsNotFollowed) {
    const fs::path target = m_sandbox.Root() / "elsewhere";
    WriteFile(target, "keep");
    // The log path already exists as a link to a file with other content before the writer opens
    // it.
    fs::create_symlink(target, LogPath());
    Open(LOG_LEVEL_TRACE);
    LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "must not land elsewhere");
    // The target keeps its content and the link stays a link: the writer neither writes through it
    // nor replaces it.
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(LogPath()));
}

} // namespace
} // namespace ombra::test
