/*
 * Checks the scoped initialiser of the process-wide client logger. While a CClientLoggerInit
 * lives, messages at or below the trace threshold go to InstallOmbra.csv under the state folder,
 * between the initialiser's own opening and closing lines. Once it is destroyed, the logger has no
 * file and drops messages. Without XDG_STATE_HOME and HOME, no file and no folder is created at
 * all.
 */
#include "tests/log/LogTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

TEST_F(LogTest, InitOpensTheLogInTheStateFolderAndClosesItWithTheLastLine) {
    // Every missing level of the folder is created.
    fs::remove_all(m_sandbox.StateHome());
    // The path the initialiser is expected to pick: the state home, then Ombra/Logs, then the base
    // name InstallOmbra with .csv.
    const fs::path file = m_sandbox.StateHome() / "Ombra" / "Logs" / "InstallOmbra.csv";
    {
        CClientLoggerInit init;
        EXPECT_EQ(CClientLogger::FilePath(), file);
        LogMessage(LOG_LEVEL_VERBOSE, "S", "C::M", "verbose is above the threshold");
        LogMessage(LOG_LEVEL_TRACE, "S", "C::M", "trace is written");
    }
    // Written after the destructor's closing line, so it must be dropped and the file must end
    // with that closing line.
    LogMessage(LOG_LEVEL_ERROR, "S", "C::M", "after the last line");
    EXPECT_TRUE(CClientLogger::FilePath().empty());

    struct Expected {
        const char* system;
        const char* context;
        std::string message;
    };
    const Expected expected[] = {
        {"InstallOmbra",
         "CClientLoggerInit::CClientLoggerInit:", "Logging dir <" + file.string() + ">"},
        {"S", "C::M:", "trace is written"},
        {"InstallOmbra",
         "CClientLoggerInit::~CClientLoggerInit:", "Last log line" + std::string(62, '=')},
    };
    const auto lines = LogLines(file);
    // One header plus three message lines: the verbose message is filtered out and the message
    // after destruction never arrives.
    ASSERT_EQ(lines.size(), 1 + std::size(expected));
    EXPECT_EQ(Narrow(lines[0]), kHeaderLine);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto fields = ParseLine(lines[i + 1]);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->type, "TRA ");
        EXPECT_EQ(fields->system, expected[i].system);
        EXPECT_EQ(fields->context, expected[i].context);
        EXPECT_EQ(fields->message, Widen(expected[i].message));
    }
}

TEST_F(LogTest, InitWithoutAStateFolderLogsNothing) {
    m_sandbox.SetEnv("XDG_STATE_HOME", std::nullopt);
    m_sandbox.SetEnv("HOME", std::nullopt);
    CClientLoggerInit init;
    EXPECT_TRUE(CClientLogger::FilePath().empty());
    LogMessage(LOG_LEVEL_ERROR, "S", "C::M", "nowhere to go");
    // Not even the Ombra folder is created when no state folder can be found.
    EXPECT_FALSE(fs::exists(m_sandbox.StateHome() / "Ombra"));
}

} // namespace
} // namespace ombra::test
