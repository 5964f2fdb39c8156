// The wizard's exit code tells what happened, with the codes of unattended
// mode: the real program's wizard driven by a person's clicks and keys (the
// wizard driver), and the real program ended by a signal or started twice.

#include "tests/e2e/E2eFixture.h"

#include "app/InstallOmbraApp.h"
#include "ui/InstallOmbraDlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

class WizardExitMendsTest : public E2eTest {};

TEST_F(WizardExitMendsTest, TheWizardEndsWithTheCodeOfWhatHappened) {
    struct Case {
        const char* name;
        std::optional<int> cancelOn; // the page the person leaves with Escape
        const char* installerResult; // the product installer's result
        int code;
    };
    // In this order on one machine: only the last one installs.
    const Case cases[] = {
        {"the installer failed", std::nullopt, "1603", CInstallOmbraApp::kQuietFailed},
        {"left on the licence page", ui::IDD_LICENSE, "0", CInstallOmbraApp::kUserCancelled},
        {"installed", std::nullopt, "0", CInstallOmbraApp::kQuietDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_RESULT", c.installerResult);
        m_sandbox.SetEnv("OMBRA_DRIVER_CANCEL_ON",
                         c.cancelOn ? std::optional(std::to_string(*c.cancelOn)) : std::nullopt);
        const QuietRun run = RunProgram(WIZARD_DRIVER_EXE, {"/SKIPCHECK"}, false);
        EXPECT_EQ(run.status, Status(c.code)) << run.out;
        EXPECT_THAT(run.Lines(), Contains("exit " + std::to_string(c.code))) << run.out;
    }
}

TEST_F(WizardExitMendsTest, AWizardStoppedBySignalFailsAndASecondOneSaysAnotherIsRunning) {
    ChildProcess first;
    ASSERT_TRUE(first.Start({INSTALL_OMBRA_EXE, "/SKIPCHECK"}));
    const pid_t pid = first.Pid();
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(pid), "Page 113 activated.", kRunBound));

    const QuietRun second = RunProgram(INSTALL_OMBRA_EXE, {"/SKIPCHECK"}, false);
    EXPECT_EQ(second.status, Status(CInstallOmbraApp::kQuietAnotherInstall));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(first.Wait(kRunBound), Status(CInstallOmbraApp::kQuietFailed));
    EXPECT_THAT(MessagesOfProcess(pid),
                Contains(HasSubstr("The wizard was stopped before the setup was complete.")));
}

} // namespace
} // namespace ombra::test
