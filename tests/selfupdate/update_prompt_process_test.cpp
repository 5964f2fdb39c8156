// The update prompt shown in two logon sessions of one user: a real program
// in one session, this test's own wizard in the other. Whichever answers, the
// other closes; and a run started after a snooze ends before its prompt.
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "tests/support/LogLines.h"
#include "tests/ui/UiFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(90);
constexpr const char* kKey = "SOFTWARE\\Ombra\\InstallOmbra";

class UpdatePromptProcessTest : public UiTest {
protected:
    fs::path Log() const { return m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"; }

    // The program in update mode, in a logon session of its own (its own
    // runtime folder) of the same user (the same settings).
    pid_t StartInSession(const std::string& session) {
        const fs::path runtime = m_sandbox.Root() / ("session-" + session);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        m_sandbox.SetEnv("XDG_RUNTIME_DIR", runtime.string());
        // As the updater arrives at its prompt once its own check is done.
        const auto pid = m_launcher.Start(INSTALL_OMBRA_EXE, {"/U", "/SKIPCHECK"}, nullptr);
        EXPECT_TRUE(pid);
        if (pid) {
            m_started.push_back(*pid);
        }
        return pid.value_or(-1);
    }

    void TearDown() override {
        for (pid_t pid : m_started) {
            if (::kill(pid, SIGKILL) == 0) {
                m_launcher.Wait(pid, kBound);
            }
        }
    }

    bool WaitForLine(const std::string& pid, const std::string& text) {
        return WaitForLogLine(Log(), pid, text, kBound);
    }

    platform::CProcessLauncher m_launcher;
    platform::CSettingsStore m_store;
    std::vector<pid_t> m_started;
};

TEST_F(UpdatePromptProcessTest, WhenOneSessionAnswersTheOtherClosesAndLaterRunsStaySnoozed) {
    m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
    const pid_t other = StartInSession("a");
    const std::string otherId = std::to_string(other);
    ASSERT_TRUE(WaitForLine(otherId, "Page 111 activated.")) << "no prompt in the other session";
    EXPECT_EQ(m_store.GetDword(platform::Hive::User, kKey, "PromptShown"), 1u);

    // This session's prompt, answered with "Ask Me Later".
    m_app->m_bUpdate = true;
    m_app->m_nStartPage = 0;
    auto dialog = MakeDialog();
    const auto* active = dialog->ActiveHelper();
    ASSERT_NE(active, nullptr);
    ASSERT_EQ(active->m_nPageId, ui::IDD_UPDATE);
    active->m_pPage->SendCommand(1126);
    EXPECT_EQ(m_store.GetDword(platform::Hive::User, kKey, "PromptShown"), 3u);
    ASSERT_TRUE(m_store.GetQword(platform::Hive::User, kKey, "RemindTime"));

    // The other session notices at its next check and closes by itself.
    EXPECT_EQ(m_launcher.Wait(other, kBound), 0) << "the other prompt stayed open";
    EXPECT_THAT(MessagesOf(LogLines(Log()), otherId), Contains(HasSubstr("Exiting")));

    // A run started now ends before it shows anything.
    const pid_t later = StartInSession("b");
    EXPECT_EQ(m_launcher.Wait(later, kBound), 0);
    const auto laterMessages = MessagesOf(LogLines(Log()), std::to_string(later));
    EXPECT_THAT(laterMessages,
                Contains(HasSubstr("Invoked as update, but still snoozing.  Exiting.")));
    EXPECT_THAT(laterMessages, Not(Contains(HasSubstr("Page 111 activated."))));
}

} // namespace
} // namespace ombra::test
