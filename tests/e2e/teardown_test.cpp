// The wizard ended while a worker step runs: the run state and the log must
// outlive the step. The real program runs under valgrind, so that a step
// that touches what the ending run has already destroyed is an error, not
// luck; it is ended by a signal on the removal page while the removal SDK
// downloads (a step that stops when asked) and while the SDK's scan holds
// (one that cannot be stopped, so the end waits its bound and then ends the
// process without destroying anything under it).

#include "tests/e2e/E2eFixture.h"
#include "tests/removal/RemovalFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

// valgrind makes the program many times slower.
constexpr auto kValgrindBound = std::chrono::seconds(240);

class TeardownMendsTest : public E2eTest {
protected:
    // Starts the wizard on the removal page under valgrind.
    void StartWizardOnRemovalPage() {
        m_report = m_sandbox.Tmp() / "valgrind.txt";
        ASSERT_TRUE(
            m_wizard.Start({VALGRIND_EXE, "-q", "--error-exitcode=99",
                            "--log-file=" + m_report.string(), INSTALL_OMBRA_EXE, "/PAGE", "10"}));
    }

    // Waits for the wizard's log line, then ends the wizard as the end of a
    // session does, and returns its exit status.
    int EndWhen(const std::string& line) {
        if (m_wizard.Pid() <= 0) {
            ADD_FAILURE() << "the wizard is not running";
            return -1;
        }
        m_pid = m_wizard.Pid();
        const std::string pid = std::to_string(m_pid);
        EXPECT_TRUE(WaitForLogLine(LogPath(), pid, line, kValgrindBound)) << line;
        EXPECT_EQ(::kill(m_wizard.Pid(), SIGTERM), 0);
        return m_wizard.Wait(kValgrindBound);
    }

    std::string Report() const { return ReadFile(m_report); }

    ChildProcess m_wizard;
    pid_t m_pid = -1;
    fs::path m_report;
};

TEST_F(TeardownMendsTest, EndingTheWizardWhileTheRemovalSdkDownloadsStopsTheDownloadFirst) {
    // The SDK comes a kilobyte at a time, for far longer than the test.
    OfferRemovalSdk(m_pylon, std::string(1 << 20, 'x'), DefinitionsPackage(DefinitionsFor(false)));
    testbed::PackageFault slow;
    slow.pieceSize = 1024;
    slow.piecePauseMs = 200;
    m_pylon.SetPackageFault("WinnowSdk.zip", slow);
    ASSERT_NO_FATAL_FAILURE(StartWizardOnRemovalPage());

    const int status = EndWhen("WINNOWSDK is available");
    EXPECT_NE(status, 99) << Report();
    EXPECT_EQ(Report(), "");
    EXPECT_LT(status, 128) << "ended by a signal";
    const auto messages = MessagesOfProcess(m_pid);
    EXPECT_THAT(messages, Contains(HasSubstr("1 running step(s) stopped.")));
    EXPECT_THAT(messages, Contains(HasSubstr("Exiting")));
    // The log was closed last, after everything that used it.
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(messages.back(), HasSubstr("Last log line"));
}

TEST_F(TeardownMendsTest, AStepThatCannotStopKeepsTheRunStateUntilTheProcessEnds) {
    // The scan holds until the test's end, far past the wizard's bound.
    const fs::path hold = m_sandbox.Tmp() / "release-scan";
    OfferRemovalSdk(m_pylon, SdkPackage(),
                    DefinitionsPackage(DefinitionsFor(false, "hold scan " + hold.string() + "\n")));
    ASSERT_NO_FATAL_FAILURE(StartWizardOnRemovalPage());

    const int status = EndWhen("Holding the scan until");
    EXPECT_NE(status, 99) << Report();
    EXPECT_EQ(Report(), "");
    EXPECT_LT(status, 128) << "ended by a signal";
    const auto messages = MessagesOfProcess(m_pid);
    EXPECT_THAT(messages, Contains(HasSubstr("1 step(s) still running after 10 seconds.")));
    // The process ended there: nothing was torn down under the scan.
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(messages.back(), HasSubstr("Exiting"));
    std::ofstream(hold).put('\n');
}

} // namespace
} // namespace ombra::test
