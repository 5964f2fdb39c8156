// The program's start-up loads what its first page needs: the network
// library, with the TLS and authentication libraries it brings, is loaded
// only when the first request is made, and the libraries of digests,
// settings, archives and printing when one of their functions is first
// called.

#include "tests/e2e/E2eFixture.h"

#include "app/InstallOmbraApp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

class ProgramStartSpeedTest : public E2eTest {
protected:
    // Whether a shared library whose file name starts with name is mapped
    // into the process.
    static bool Maps(pid_t pid, const std::string& name) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            const std::size_t slash = line.rfind('/');
            if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) {
                return true;
            }
        }
        return false;
    }

    // Starts the program for its first page, with the dynamic loader saying
    // what it loads and for whom; the program's pid, or -1.
    pid_t StartReportingLoads(ChildProcess& program) {
        m_sandbox.SetEnv("LD_DEBUG", "files");
        m_sandbox.SetEnv("LD_DEBUG_OUTPUT", Loads().string());
        return program.Start({INSTALL_OMBRA_EXE, "/SKIPCHECK"}) ? program.Pid() : -1;
    }
    std::string LoaderLines(pid_t pid) const {
        return ReadFile(Loads().string() + "." + std::to_string(pid));
    }

private:
    std::filesystem::path Loads() const { return m_sandbox.Root() / "loads"; }
};

TEST_F(ProgramStartSpeedTest, TheNetworkLibraryIsLoadedWhenTheFirstRequestIsMade) {
    constexpr char kLoaded[] = "libcurl.so.4 loaded for the first request.";
    ChildProcess program;
    const pid_t pid = StartReportingLoads(program);
    ASSERT_GT(pid, 0);
    // The requirements page, made once the first page shows, checks the
    // connection to the update service: the first request.
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(pid), kLoaded, kRunBound));
    const std::vector<std::string> messages = MessagesOfProcess(pid);
    const auto is = [](const std::string& text) {
        return [text](const std::string& message) { return message.starts_with(text); };
    };
    const auto page = std::find_if(messages.begin(), messages.end(), is("Page 113 activated."));
    const auto loaded = std::find_if(messages.begin(), messages.end(), is(kLoaded));
    ASSERT_NE(page, messages.end());
    EXPECT_LT(page, loaded) << "loaded before the first page showed";
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), is(kLoaded)), 1);
    // Loaded by the program itself when it asked, not as one of the
    // libraries it needs to start.
    const std::string loaderLines = LoaderLines(pid);
    EXPECT_THAT(loaderLines, HasSubstr("file=libcurl.so.4 [0];  dynamically loaded by " +
                                       std::string(INSTALL_OMBRA_EXE)));
    EXPECT_THAT(loaderLines, Not(HasSubstr("file=libcurl.so.4 [0];  needed by")));
    EXPECT_TRUE(Maps(pid, "libcurl.so"));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(program.Wait(kRunBound), Status(CInstallOmbraApp::kQuietFailed));
}

// The libraries of the digests and signatures, the settings store, the
// archives and printing are not loaded to start the program: its stubs load
// each when one of its functions is first called.
TEST_F(ProgramStartSpeedTest, LibrariesTheFirstPageDoesNotUseAreNotLoadedToStart) {
    ChildProcess program;
    const pid_t pid = StartReportingLoads(program);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(pid), "Page 113 activated.", kRunBound));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(program.Wait(kRunBound), Status(CInstallOmbraApp::kQuietFailed));

    // What the loader loaded before it handed control to the program.
    const std::string loaderLines = LoaderLines(pid);
    const std::size_t started = loaderLines.find("transferring control: ");
    ASSERT_NE(started, std::string::npos) << loaderLines;
    const std::string atStart = loaderLines.substr(0, started);
    EXPECT_THAT(atStart, HasSubstr("file=libQt6Widgets.so.6 [0];  needed by"));
    for (const char* library :
         {"libcrypto.so.3", "libsqlite3.so.0", "libarchive.so.13", "libQt6PrintSupport.so.6"}) {
        EXPECT_THAT(atStart, Not(HasSubstr(std::string("file=") + library))) << library;
    }
}

} // namespace
} // namespace ombra::test
