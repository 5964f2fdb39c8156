// Whole installations on the testbed: the wizard (offscreen) from its
// progress page on, the real worker thread fetching from the update service
// stand-in, the testbed's product installer as a real child process that
// starts the product service stand-in on the private bus, and the
// post-install settings visible in the service's documents.

#include "tests/install/InstallFixture.h"
#include "tests/install/SignedPackage.h"

#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "trust/EmbeddedSignature.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageRestart.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(120);

// The error page shows the texts' line breaks as plain line feeds.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

class WholeInstallTest : public InstallTest {
protected:
    void SetUp() override {
        InstallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(PrepareInstallMachine(m_sandbox, m_pylon.BaseUrl()));
        OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
        m_app->m_strInstallPath = (m_sandbox.SystemRoot() / "opt/Ombra").string();
    }

    // The wizard from the progress page on, until it shows a page other
    // than the progress page; that page's id. Without ticks, the page moves
    // on only by the events its phases wait for.
    int Install(bool ticks = true) {
        m_app->m_nStartPage = 3;
        m_dialog = MakeDialog();
        m_dialog->show();
        if (!ticks) {
            m_dialog->GetPage(ui::IDD_PROGRESS)->KillTimer(ui::CPageProgress::kTimerId);
        }
        EXPECT_TRUE(WaitFor([&] { return m_dialog->ActivePageId() != ui::IDD_PROGRESS; }, kBound))
            << Log();
        return m_dialog->ActivePageId();
    }

    std::string ErrorDetail() const {
        auto* error = dynamic_cast<ui::CPageError*>(m_dialog->GetPage(ui::IDD_ERROR));
        return error ? error->Detail() : std::string();
    }
    std::string ErrorTitle() const {
        return m_dialog->GetPage(ui::IDD_ERROR)->GetDlgItemText(ui::CPageError::IDC_TITLE);
    }

    fs::path InstallFolder() const { return m_app->m_strInstallPath; }

    testbed::PylonService m_pylon;
    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
};

// Every phase moves on as soon as what it waits for has ended (the worker's
// downloads, the installer's exit, the service's events): with the page's
// timer stopped, the whole installation still runs to the finish page.
class WholeInstallSpeedTest : public WholeInstallTest {};

TEST_F(WholeInstallSpeedTest, EveryPhaseMovesOnWithoutTheTimer) {
    ASSERT_EQ(Install(false), ui::IDD_FINISH) << Log();
    EXPECT_TRUE(fs::exists(InstallFolder() / "Definitions/CatID.vdx"));
    EXPECT_THAT(Log(), HasSubstr("Updated the Definition files."));
    EXPECT_THAT(Log(), HasSubstr("Scan succeeded"));
}

TEST_F(WholeInstallTest, AFreshInstallConfiguresTheProductAndEndsOnTheFinishPage) {
    ASSERT_EQ(Install(), ui::IDD_FINISH);
    EXPECT_TRUE(m_app->m_bProductInstalled);
    EXPECT_EQ(m_app->m_nRestartReason, 0);
    EXPECT_TRUE(fs::exists(InstallFolder() / "kvamui"));

    // Every change of a fresh install, in the service's own documents.
    const std::string service = ReadState("ServiceConfig.xml");
    EXPECT_THAT(service, HasSubstr("OptInToSentryNet=\"false\""));
    EXPECT_THAT(service, HasSubstr("OptInToSentryNetUploadFiles=\"false\""));
    EXPECT_THAT(service, HasSubstr("EmailAV=\"true\""));
    const std::string email = ReadState("EMailAVConfig.xml");
    EXPECT_THAT(email, HasSubstr("OtherClientEnabled=\"true\""));
    EXPECT_THAT(email, HasSubstr("OutlookClientEnabled=\"false\""));
    EXPECT_THAT(email, HasSubstr("SpamFilteringEnabled=\"false\""));
    const std::string scan = ReadState("ScanConfig.xml");
    EXPECT_THAT(scan, HasSubstr("ScanScheduleName=\"Default Quick Scan\""));
    EXPECT_THAT(scan, HasSubstr("StartTime=\"23:00\""));
    EXPECT_THAT(scan, HasSubstr("ShowUserScanResultsScheduled=\"false\""));
    EXPECT_THAT(scan, HasSubstr("KVCS_OPT_SCAN_PROCESSES_DEEP=\"true\""));
    // The first scan hid its results and showed them again afterwards.
    EXPECT_THAT(scan, HasSubstr("ShowUserScanResultsManual=\"true\""));
    EXPECT_TRUE(fs::exists(m_state / "APConfig.xml"));
    EXPECT_TRUE(fs::exists(m_state / "FirewallConfig.xml"));
    EXPECT_THAT(ReadState("DefinitionUpdateConfig.xml"), HasSubstr("UpdateInterval=\"130\""));
    EXPECT_TRUE(fs::exists(InstallFolder() / "Definitions/CatID.vdx"));

    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Active Protection enabled"));
    EXPECT_THAT(log, HasSubstr("Enabled Scheduled Scans for 11:00 PM Sunday"));
    EXPECT_THAT(log, HasSubstr("Enabled Email AV for Other clients"));
    EXPECT_THAT(log, HasSubstr("Enabled Firewall Simple Mode"));
    EXPECT_THAT(log, HasSubstr("Threat definitions will be downloaded"));
    EXPECT_THAT(log, HasSubstr("Started applying definitions."));
    EXPECT_THAT(log, HasSubstr("Scan succeeded"));
    // The packages are gone once they are used.
    for (const auto& entry : fs::recursive_directory_iterator(m_sandbox.Root())) {
        EXPECT_NE(entry.path().filename(), "defs-500.dat") << entry.path();
        EXPECT_NE(entry.path().filename(), kProductPackageName) << entry.path();
    }
}

// The installer asks for a restart: the restart page leaves the command
// that opens the finish page after it and asks the login manager to
// restart.
TEST_F(WholeInstallTest, AnInstallerAskingForARestartEndsOnTheRestartPage) {
    const fs::path reboots = m_sandbox.Root() / "reboots.txt";
    ChildProcess logind;
    ASSERT_TRUE(logind.Start({LOGIND_STANDIN_EXE, "--record", reboots.string()}));
    const auto ready = logind.ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the login manager did not start";
    m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_RESULT", "3010");

    ASSERT_EQ(Install(), ui::IDD_RESTART);
    EXPECT_EQ(m_app->m_nRestartReason, 2);
    EXPECT_TRUE(m_app->m_bProductInstalled);
    m_shell->m_pMainDialog = m_dialog.get();
    m_dialog->GetPage(ui::IDD_RESTART)->SendCommand(ui::CPageRestart::IDC_RESTART);
    ASSERT_TRUE(WaitFor([&] { return !m_dialog->isVisible(); }, kBound));

    const auto command =
        m_app->Services().runOnce->Read(resources::String(resources::IDS_APP_TITLE));
    ASSERT_TRUE(command);
    EXPECT_THAT(*command, HasSubstr(" /Finish"));
    EXPECT_THAT(*command, Not(HasSubstr("/Page 10")));
    EXPECT_EQ(ReadFile(reboots), "Reboot interactive=true\n");
    logind.Stop();
}

// What the error page says for each way the installation can fail.
TEST_F(WholeInstallTest, FailuresAreExplainedOnTheErrorPage) {
    struct Case {
        const char* result;
        const char* log;
        std::string detail;
    };
    const Case cases[] = {
        {"1603", "marker", "Error 1920. Service 'Ombra Service' failed to start."},
        {"1618", nullptr, WithoutCarriageReturns(resources::String(1137))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_RESULT", c.result);
        m_sandbox.SetEnv("OMBRA_TESTBED_INSTALLER_LOG",
                         c.log ? std::optional<std::string>(c.log) : std::nullopt);
        ASSERT_EQ(Install(), ui::IDD_ERROR);
        EXPECT_EQ(ErrorTitle(), "There is a problem.");
        EXPECT_THAT(ErrorDetail(), HasSubstr(c.detail));
        EXPECT_FALSE(m_app->m_bProductInstalled);
        m_dialog.reset();
    }
}

TEST_F(WholeInstallTest, NothingNewerWithAProductInstalledIsGoodNews) {
    m_pylon.SetManifest(-1, resources::String(resources::IDS_PYLON_SOFTWARE), "*",
                        testbed::BuildManifest({}));
    m_app->m_nInstalledProductCode = 405;
    ASSERT_EQ(Install(), ui::IDD_ERROR);
    EXPECT_EQ(ErrorTitle(), "Good News!");
    EXPECT_FALSE(m_dialog->GetPage(ui::IDD_ERROR)
                     ->GetDlgItem(ui::CPageError::IDC_SUPPORT_LINK)
                     ->isVisible());
    EXPECT_THAT(Log(), HasSubstr("Nothing from PYLON. Will try again later"));
}

TEST_F(WholeInstallTest, DefinitionsTheServiceCannotApplyMeanNoScan) {
    m_sandbox.SetEnv("OMBRA_TESTBED_DEFS_RESULT", "2");
    ASSERT_EQ(Install(), ui::IDD_ERROR);
    EXPECT_EQ(ErrorDetail(), "Unable to update the definitions, no scan will be performed.\n\n"
                             "The setup's log: " +
                                 LogPath().string());
    EXPECT_THAT(Log(), HasSubstr("Update Failed."));
    EXPECT_THAT(Log(), Not(HasSubstr("Scan config set; starting custom scan")));
    // The product itself is installed: "Close" goes on to the finish page.
    EXPECT_TRUE(m_app->m_bProductInstalled);
}

} // namespace
} // namespace ombra::test
