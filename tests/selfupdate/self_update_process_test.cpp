// The setup program checking for a newer version of itself, as real
// processes against the testbed update service: it goes on to the welcome
// page, or downloads, verifies and starts the newer setup, which carries on.
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/LogLines.h"
#include "tests/support/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(90);
constexpr const char* kNewerName = "InstallOmbra-7.0.5.0.bin";

class SelfUpdateProcessTest : public SandboxTest {
protected:
    void SetUp() override {
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
        // A publisher made for the test, trusted through the machine
        // setting, and the update service the program asks.
        const fs::path publisher = m_sandbox.Root() / "publisher";
        ASSERT_EQ(Run({SIGN_FILE_EXE, "--make-publisher", publisher.string()}), 0);
        m_key = publisher / "key.pem";
        m_cert = publisher / "cert.pem";
        platform::CSettingsStore store;
        ASSERT_TRUE(store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra",
                                    "PublisherCertificates", m_cert.string()));
        ASSERT_TRUE(store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra",
                                    "PylonUrl", m_service.BaseUrl()));
        // A newer setup started by the program, orphaned when it ends, comes
        // to us, so the test can end it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        for (pid_t pid : m_started) {
            if (::kill(pid, SIGKILL) == 0) {
                m_launcher.Wait(pid, kBound);
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    int Run(const std::vector<std::string>& argv) {
        return RunTool(argv, m_sandbox.Tmp()).exitCode;
    }

    // The newer setup program as the service offers it.
    void OfferNewerSetup(bool tamper) {
        const fs::path file = m_sandbox.Tmp() / kNewerName;
        fs::copy_file(INSTALL_OMBRA_NEXT_EXE, file, fs::copy_options::overwrite_existing);
        ASSERT_EQ(
            Run({SIGN_FILE_EXE, "--key", m_key.string(), "--cert", m_cert.string(), file.string()}),
            0);
        std::string bytes = ReadFile(file);
        if (tamper) {
            bytes[bytes.size() / 2] ^= 0x01;
        }
        m_service.AddPackage(kNewerName, bytes);
        m_service.SetManifest(
            -1, "SoftwareInstaller", "*",
            testbed::BuildManifest({testbed::Entry(kNewerName, "0.0.0.0", "7.0.5.1", false)}));
    }

    fs::path SetupFolder() const { return m_sandbox.DataHome() / "Ombra/Setup"; }
    fs::path Log() const { return m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"; }

    pid_t Start(const fs::path& program, const std::vector<std::string>& args) {
        const auto pid = m_launcher.Start(program, args, nullptr);
        EXPECT_TRUE(pid);
        if (pid) {
            m_started.push_back(*pid);
        }
        return pid.value_or(-1);
    }

    // The process whose first line holds startText, once it has written it
    // (within the bound); empty when none did.
    std::string WaitForProcess(const std::string& startText) {
        std::string pid;
        PollUntil(
            [&] {
                for (const auto& line : LogLines(Log())) {
                    if (line.message.find(startText) != std::string::npos) {
                        pid = line.pid;
                        return true;
                    }
                }
                return false;
            },
            kBound);
        return pid;
    }

    bool WaitForLine(const std::string& pid, const std::string& text) {
        return WaitForLogLine(Log(), pid, text, kBound);
    }

    // Ends a wizard as the session's end would, and returns its exit code.
    // Ends the wizard as the end of a session does; stopped before it was
    // done, it fails (1603, of which the status keeps 67).
    int End(pid_t pid) {
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
        return m_launcher.Wait(pid, kBound).value_or(-1);
    }

    testbed::PylonService m_service;
    platform::CProcessLauncher m_launcher;
    std::vector<pid_t> m_started;
    fs::path m_key;
    fs::path m_cert;
};

// Runs as root, so the check never needs to relaunch for the rights alone.
TEST_F(SelfUpdateProcessTest, WithoutANewerSetupTheWelcomePageFollows) {
    m_service.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
    const pid_t pid = Start(INSTALL_OMBRA_EXE, {});
    const std::string id = std::to_string(pid);
    ASSERT_TRUE(WaitForLine(id, "Page 113 activated."));
    EXPECT_EQ(End(pid), 67);
    const auto messages = MessagesOf(LogLines(Log()), id);
    EXPECT_THAT(messages, Contains(HasSubstr("Preparing to check for installer updates")));
    EXPECT_THAT(messages, Contains(HasSubstr("No new SoftwareInstaller is available.")));
    EXPECT_THAT(messages, Contains(HasSubstr("No updates found")));
}

TEST_F(SelfUpdateProcessTest, ANewerSignedSetupIsDownloadedVerifiedAndStarted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "an unprivileged run would relaunch through the elevation command";
    }
    OfferNewerSetup(/*tamper=*/false);
    const pid_t first = Start(INSTALL_OMBRA_EXE, {});
    // The first run ends by itself once it has started the newer one.
    EXPECT_EQ(m_launcher.Wait(first, kBound), 0);

    const fs::path newer = SetupFolder() / kNewerName;
    const std::string second =
        WaitForProcess("Running InstallOmbra with cmdline: " + newer.string() + " /PAGE 0");
    ASSERT_FALSE(second.empty()) << "the newer setup did not start";
    ASSERT_TRUE(WaitForLine(second, "Page 113 activated.")) << "no welcome page";
    const auto messages = MessagesOf(LogLines(Log()), second);
    EXPECT_THAT(messages, Contains(HasSubstr(" /SKIPCHECK")));
    EXPECT_THAT(messages, Contains(HasSubstr(" Installer file version is 7.0.5.0.")));
    // It checks nothing again.
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Preparing to check for installer updates"))));
    const auto firstMessages = MessagesOf(LogLines(Log()), std::to_string(first));
    EXPECT_THAT(firstMessages, Contains(HasSubstr("is signed and the signature was verified.")));
    EXPECT_THAT(firstMessages, Not(Contains(HasSubstr("Page 113 activated."))));
    EXPECT_EQ(End(std::stoi(second)), 67);
}

TEST_F(SelfUpdateProcessTest, ATamperedSetupIsDeletedAndTheWelcomePageFollows) {
    OfferNewerSetup(/*tamper=*/true);
    const pid_t pid = Start(INSTALL_OMBRA_EXE, {});
    const std::string id = std::to_string(pid);
    ASSERT_TRUE(WaitForLine(id, "Page 113 activated."));
    EXPECT_EQ(End(pid), 67);
    const auto messages = MessagesOf(LogLines(Log()), id);
    EXPECT_THAT(messages, Contains(HasSubstr("Could not verify signature of download file.")));
    EXPECT_FALSE(fs::exists(SetupFolder() / kNewerName));
    // Nothing else was started.
    int starts = 0;
    for (const auto& line : LogLines(Log())) {
        starts += line.message.find("Running InstallOmbra with cmdline") != std::string::npos;
    }
    EXPECT_EQ(starts, 1);
}

} // namespace
} // namespace ombra::test
