// Installations on a machine with conflicting products whose removal needs
// a restart, from the first run to the finish page of the run that the next
// logon starts: the first run unattended or in the wizard, the restart asked
// of the login manager stand-in (or left to the user), and the autostart
// entry's command run as the session start runs it. Everything is real: the
// program as a process, the update service stand-in, the removal SDK
// stand-in, the signed product installer and the product service it starts
// on a private system bus.

#include "tests/install/InstallFixture.h"
#include "tests/install/SignedPackage.h"
#include "tests/removal/RemovalFixture.h"
#include "tests/support/InstalledPrograms.h"
#include "tests/support/LogLines.h"

#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/RunOnce.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "trust/EmbeddedSignature.h"
#include "ui/pages/PageLicense.h"
#include "ui/pages/PageRestart.h"
#include "ui/pages/PageWelcome.h"
#include "ui/pages/PageWinnow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(120);

// The process status keeps the low eight bits of an exit code.
int Status(int code) {
    return code & 0xFF;
}

// The value of a key of the entry's main group, with the value escapes of
// desktop entries undone; nullopt when the key is missing.
std::optional<std::string> DesktopValue(const std::string& entry, const std::string& key) {
    std::istringstream lines(entry);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup || line.rfind(key + "=", 0) != 0) {
            continue;
        }
        std::string value;
        for (size_t i = key.size() + 1; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                value += line[i];
                continue;
            }
            switch (line[++i]) {
            case 's':
                value += ' ';
                break;
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            default:
                value += line[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// An Exec value split into its arguments as a session start splits it:
// blanks separate arguments, double quotes group them with a backslash
// before a quote, backquote, dollar or backslash inside, and %% is a percent
// sign. The entry must need no other field code; one is a test failure.
std::vector<std::string> ExecArguments(const std::string& exec) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '%') {
            if (i + 1 < exec.size() && exec[i + 1] == '%') {
                current += '%';
                inArgument = true;
                ++i;
            } else {
                ADD_FAILURE() << "a field code in the Exec value: " << exec;
            }
        } else if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = true;
            inArgument = true;
        } else if (c == ' ') {
            if (inArgument) {
                args.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    EXPECT_FALSE(quoted) << "an unterminated quote in the Exec value: " << exec;
    if (inArgument) {
        args.push_back(current);
    }
    return args;
}

// The wizard's run state as the program has it: its executable is the real
// program, and the restart entry starts that program, as the entries of a
// real run do.
class ProgramSystem : public UiSystem {
public:
    fs::path ExecutablePath() const override { return INSTALL_OMBRA_EXE; }
};

class RemovalRebootTest : public InstallTest {
protected:
    RemovalRebootTest() {
        CAppServices services = CAppServices::Linux(m_shell);
        services.drives = m_drives;
        services.system = std::make_shared<ProgramSystem>();
        services.launcher = m_launcher;
        services.runOnce = std::make_shared<platform::CRunOnce>(
            INSTALL_OMBRA_EXE, std::vector<std::string>{platform::CRunOnce::kRunnerSwitch});
        m_app.reset();
        m_app = std::make_unique<CInstallOmbraApp>(std::move(services), std::vector<std::string>{});
        m_app->_LoadResources();
    }

    void SetUp() override {
        InstallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
        ASSERT_TRUE(PrepareInstallMachine(m_sandbox, m_pylon.BaseUrl()));

        // No newer setup; the product, its definitions, and the removal SDK
        // whose definitions say that removing needs a restart.
        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
        OfferRemovalSdk(m_pylon, SdkPackage(), DefinitionsPackage(DefinitionsFor(true)));

        // The conflicting products: an uninstall entry and an installed
        // package, both known to the SDK's definitions.
        WriteUninstallEntry(m_store, kEntrySubkey, kEntryName);
        WriteDpkgStatus(m_sandbox.SystemRoot(), std::string("Package: ") + kPackage +
                                                    "\nStatus: install ok installed\n"
                                                    "Description: " +
                                                    kPackageName + "\n");
        ASSERT_TRUE(EntryPresent() && PackagePresent());

        m_rebootRecord = m_sandbox.Tmp() / "reboot-requests";
        ASSERT_TRUE(
            m_loginManager.Start({LOGIND_STANDIN_EXE, "--record", m_rebootRecord.string()}));
        const auto ready = m_loginManager.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the login manager did not start";
    }

    void TearDown() override {
        // A resumed run that did not reach its end is not left behind.
        if (m_resumed) {
            ::kill(*m_resumed, SIGKILL);
            m_session.Wait(*m_resumed, kBound);
        }
        m_loginManager.Stop();
        InstallTest::TearDown();
    }

    bool EntryPresent() { return KnownEntryPresent(m_store); }
    bool PackagePresent() { return KnownPackagePresent(m_sandbox.SystemRoot()); }

    fs::path AutostartEntry() const {
        return m_sandbox.ConfigHome() / "autostart" /
               (resources::String(resources::IDS_APP_TITLE) + ".desktop");
    }
    std::string RebootRequests() const { return ReadFile(m_rebootRecord); }
    fs::path InstallFolder() const { return m_sandbox.SystemRoot() / "opt/Ombra"; }

    // The autostart entry the first run left: it starts the program on the
    // entry, and the command it holds comes back to the removal page after
    // the restart.
    void ExpectRestartEntry() {
        const std::string entry = ReadFile(AutostartEntry());
        ASSERT_FALSE(entry.empty()) << "no autostart entry at " << AutostartEntry();
        const auto exec = DesktopValue(entry, "Exec");
        ASSERT_TRUE(exec) << entry;
        EXPECT_THAT(ExecArguments(*exec),
                    ElementsAre(m_program.string(), "--run-once", AutostartEntry().string()));
        const auto command = platform::CRunOnce::CommandFromEntry(entry);
        ASSERT_TRUE(command) << entry;
        EXPECT_THAT(*command, HasSubstr(" /Page 10 /R"));
    }

    // What the session start does at the next logon: runs the entry's Exec
    // line. The run shows the wizard (offscreen here); it ends once the
    // finish page is reached. Returns the run's process id as the log
    // shows it.
    std::string ResumeAtLogon() {
        const auto exec = DesktopValue(ReadFile(AutostartEntry()), "Exec");
        EXPECT_TRUE(exec) << "no Exec line in " << AutostartEntry();
        if (!exec) {
            return {};
        }
        const std::vector<std::string> argv = ExecArguments(*exec);
        EXPECT_GE(argv.size(), 1u);
        if (argv.empty()) {
            return {};
        }
        m_resumed = m_session.Start(
            argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), nullptr);
        EXPECT_TRUE(m_resumed) << "the entry's command did not start";
        if (!m_resumed) {
            return {};
        }
        // The entry's runner becomes the program itself: the same process.
        const std::string pid = std::to_string(*m_resumed);
        EXPECT_TRUE(WaitForLogLine(LogPath(), pid, "Page 106 activated.", kBound))
            << "the resumed run did not reach the finish page; the log ends with:\n"
            << LogTail();
        // The wizard ends cleanly on a termination request.
        EXPECT_EQ(::kill(*m_resumed, SIGTERM), 0);
        EXPECT_EQ(m_session.Wait(*m_resumed, kBound), 0);
        m_resumed.reset();
        return pid;
    }

    // After the resumed run: the entry ran once, the SDK's post-boot actions
    // removed the products, and the product is installed and configured by
    // its service.
    void ExpectResumedRunFinished(const std::string& pid) {
        EXPECT_FALSE(fs::exists(AutostartEntry())) << "the entry is left for another logon";
        EXPECT_FALSE(EntryPresent());
        EXPECT_FALSE(PackagePresent());
        EXPECT_TRUE(fs::exists(InstallFolder() / "kvamui"));
        EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("EmailAV=\"true\""));

        const auto messages = MessagesOf(LogLines(LogPath()), pid);
        // It came back on the removal page after the restart, with the
        // wizard, since a person is there at logon.
        EXPECT_THAT(messages, Contains(HasSubstr("Page 116 activated.")));
        EXPECT_THAT(messages, Contains(HasSubstr("Set state to CleanAfterReboot.")));
        EXPECT_THAT(messages, Not(Contains(HasSubstr("Running unattended"))));
        // Nothing was downloaded again for the removal: the SDK left before
        // the restart did the work.
        EXPECT_THAT(messages, Not(Contains(HasSubstr("Starting WINNOW scan"))));
        EXPECT_THAT(messages, Contains(HasSubstr("WINNOW post boot actions succeeded and "
                                                 "actions were taken.  Move to next page.")));
        EXPECT_THAT(messages, Contains(HasSubstr("Page 104 activated.")));
        EXPECT_THAT(messages, Contains(HasSubstr("Scan succeeded")));
        EXPECT_THAT(messages, Contains(HasSubstr("Page 106 activated.")));
    }

    // The unattended run removes up to the boot actions, never restarts the
    // machine and says that a restart is needed; the next logon finishes the
    // removal and the installation in the wizard.
    void UnattendedRunThenNextLogon() {
        ChildProcess quiet;
        ASSERT_TRUE(quiet.Start({m_program.string(), "/QUIET"}));
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = quiet.ReadLine(left);
            if (!line) {
                break;
            }
            lines.push_back(*line);
        }
        const pid_t quietPid = quiet.Pid();
        ASSERT_EQ(quiet.Wait(kBound), Status(CInstallOmbraApp::kQuietRestartNeeded))
            << ::testing::PrintToString(lines);
        EXPECT_THAT(lines, Contains(std::string("Conflicting programs found: ") + kEntryName +
                                    ", " + kPackageName + ". Removing them."));
        EXPECT_THAT(lines, Contains(HasSubstr("A restart is needed.")));
        EXPECT_THAT(lines, Contains("Result: 3010 (done, a restart is needed)"));

        // Removed only at the next boot, and no restart was asked for.
        EXPECT_TRUE(EntryPresent());
        EXPECT_TRUE(PackagePresent());
        EXPECT_EQ(RebootRequests(), "");
        EXPECT_TRUE(HasLogLine(LogPath(), std::to_string(quietPid),
                               "WINNOW boot actions succeeded and actions were taken.  Move to "
                               "Restart page."));
        ExpectRestartEntry();
        if (HasFatalFailure()) {
            return;
        }

        const std::string resumed = ResumeAtLogon();
        ASSERT_FALSE(resumed.empty());
        ExpectResumedRunFinished(resumed);
    }

    std::string LogTail() const {
        const std::string log = Log();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // What the person started: the program, or the download.
    fs::path m_program = INSTALL_OMBRA_EXE;
    platform::CSettingsStore m_store;
    testbed::PylonService m_pylon;
    ChildProcess m_loginManager;
    fs::path m_rebootRecord;
    // Starts the resumed run as the session start would.
    platform::CProcessLauncher m_session;
    std::optional<pid_t> m_resumed;
};

TEST_F(RemovalRebootTest, AnUnattendedRunLeavesTheRestartToTheUserAndTheNextLogonFinishes) {
    UnattendedRunThenNextLogon();
}

// The same from the download: the restart entry starts the download again,
// which finds its unpacked program.
class RemovalRebootPackageTest : public RemovalRebootTest {
protected:
    RemovalRebootPackageTest() { m_program = OMBRA_RUN_FILE; }
};

TEST_F(RemovalRebootPackageTest, AnUnattendedRunFromTheDownloadIsFinishedByTheNextLogon) {
    UnattendedRunThenNextLogon();
}

// The wizard, clicked through: the welcome page, the licence, "Remove and
// Continue", "Restart". The login manager gets the restart request, and the
// next logon finishes the removal and the installation.
TEST_F(RemovalRebootTest, TheWizardRestartsTheMachineAndTheNextLogonFinishes) {
    m_app->m_nStartPage = 0;
    auto dialog = MakeDialog();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->show();
    ASSERT_EQ(dialog->ActivePageId(), ui::IDD_WELCOME);

    auto click = [&](int pageId, int controlId) {
        QWidget* control = dialog->GetPage(pageId)->GetDlgItem(controlId);
        ASSERT_NE(control, nullptr) << "page " << pageId << " control " << controlId;
        ASSERT_TRUE(control->isVisible()) << "page " << pageId << " control " << controlId;
        QTest::mouseClick(control, Qt::LeftButton);
    };

    click(ui::IDD_WELCOME, ui::CPageWelcome::IDC_LICENSE_LINK);
    ASSERT_EQ(dialog->ActivePageId(), ui::IDD_LICENSE);
    click(ui::IDD_LICENSE, ui::IDOK);

    // The requirements are met, so the removal page follows; it finds both
    // products and asks.
    auto* winnow = dynamic_cast<ui::CPageWinnow*>(dialog->GetPage(ui::IDD_WINNOW));
    ASSERT_NE(winnow, nullptr);
    // A step still running when the test stops early would outlive the
    // wizard it reports to.
    struct StepGuard {
        ui::CPageWinnow* page;
        ~StepGuard() {
            if (page) {
                EXPECT_TRUE(WaitFor([&] { return page->m_pWorker.expired(); }, kBound));
            }
        }
    } stepGuard{winnow};
    ASSERT_TRUE(WaitFor(
        [&] {
            return dialog->ActivePageId() == ui::IDD_WINNOW &&
                   winnow->PageState() == ui::CPageWinnow::kPrompt;
        },
        kBound))
        << "active page " << dialog->ActivePageId() << "\n"
        << LogTail();
    click(ui::IDD_WINNOW, ui::CPageWinnow::IDC_REMOVE);

    ASSERT_TRUE(WaitFor([&] { return dialog->ActivePageId() == ui::IDD_RESTART; }, kBound))
        << "active page " << dialog->ActivePageId() << "\n"
        << LogTail();
    EXPECT_EQ(m_app->m_nRestartReason, 1);
    // The removal cannot be put off.
    EXPECT_FALSE(dialog->GetPage(ui::IDD_RESTART)
                     ->GetDlgItem(ui::CPageRestart::IDC_RESTART_LATER)
                     ->isVisible());
    EXPECT_TRUE(EntryPresent());
    EXPECT_TRUE(PackagePresent());
    click(ui::IDD_RESTART, ui::CPageRestart::IDC_RESTART);

    EXPECT_EQ(RebootRequests(), "Reboot interactive=true\n");
    ASSERT_EQ(finished.count(), 1) << "the wizard did not end";
    EXPECT_EQ(finished.front().front().toInt(), ui::IDOK);
    EXPECT_TRUE(m_services->m_messages.empty()) << m_services->m_messages.front();
    ExpectRestartEntry();
    if (HasFatalFailure()) {
        return;
    }
    // The machine goes down with the wizard.
    ASSERT_TRUE(WaitFor([&] { return winnow->m_pWorker.expired(); }, kBound));
    stepGuard.page = nullptr;
    dialog.reset();

    const std::string resumed = ResumeAtLogon();
    ASSERT_FALSE(resumed.empty());
    ExpectResumedRunFinished(resumed);
}

} // namespace
} // namespace ombra::test
