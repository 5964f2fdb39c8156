// The self-update check page: its texts while the worker reports, and where
// the run goes once the check is over.
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/ui/UiFixture.h"
#include "ui/pages/PageCheckForUpdates.h"

#include <QTest>

#include <gtest/gtest.h>

namespace ombra::test {
namespace {

class CheckSystem : public platform::CSystemInfo {
public:
    bool IsVistaOrLater() const override { return m_bVista; }
    bool IsProcessElevated() const override { return m_bElevated; }
    std::filesystem::path ExecutablePath() const override { return "/opt/setup/InstallOmbra"; }
    bool m_bVista = true;
    bool m_bElevated = false;
};

class CheckPageTest : public UiTest {
protected:
    CheckPageTest() { MakeRun(); }

    // A fresh run state and wizard. The privileged helper starts when the
    // run asks for rights as m_bGrant says.
    void MakeRun() {
        m_dialog.reset();
        m_app.reset();
        CAppServices services = CAppServices::Linux(m_shell);
        services.drives = m_drives;
        services.system = m_checkSystem;
        services.obtainRights = [this](std::string*) {
            ++m_nRightsAsked;
            return m_bGrant;
        };
        m_app = std::make_unique<CInstallOmbraApp>(std::move(services), std::vector<std::string>{});
        m_app->_LoadResources();
        // The wizard opens on the licence page; the check page exists hidden,
        // so no check runs unless a test asks for one.
        m_app->m_nStartPage = 2;
        m_dialog = MakeDialog();
        m_page = dynamic_cast<ui::CCheckForUpdates*>(m_dialog->GetPage(ui::IDD_CHECK_FOR_UPDATES));
    }

    std::string Status() const { return m_page->GetDlgItemText(ui::CCheckForUpdates::IDC_STATUS); }

    std::shared_ptr<CheckSystem> m_checkSystem = std::make_shared<CheckSystem>();
    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    ui::CCheckForUpdates* m_page = nullptr;
    bool m_bGrant = true;
    int m_nRightsAsked = 0;
};

TEST_F(CheckPageTest, TheDownloadAnimationRunsOnlyOnceANewerSetupIsComing) {
    ASSERT_NE(m_page, nullptr);
    m_page->SetDlgItemText(ui::CCheckForUpdates::IDC_STATUS, resources::String(312));
    // Ticks while checking change nothing.
    m_page->OnMessage(32869, 0, 0);
    m_page->OnTimer(ui::CCheckForUpdates::kAnimationTimer);
    EXPECT_EQ(Status(), resources::String(312));
    // The manifest arrived: two dots at once, then three, one, two...
    m_page->OnMessage(32870, 0, 0);
    EXPECT_EQ(Status(), "Downloading newer Ombra Setup..");
    m_page->OnTimer(ui::CCheckForUpdates::kAnimationTimer);
    EXPECT_EQ(Status(), "Downloading newer Ombra Setup...");
    m_page->OnTimer(ui::CCheckForUpdates::kAnimationTimer);
    EXPECT_EQ(Status(), "Downloading newer Ombra Setup.");
    m_page->OnTimer(ui::CCheckForUpdates::kAnimationTimer);
    EXPECT_EQ(Status(), "Downloading newer Ombra Setup..");
    // Nothing closes the wizard meanwhile.
    EXPECT_FALSE(m_page->QueryCancel());
}

struct Outcome {
    const char* what;
    bool vista;
    bool requiresElevation;
    bool elevated;
    bool relaunchFlag;
    bool update;
    bool downloaded;
    // Whether the helper starts when the page asks for rights.
    bool granted;
    enum { Welcome, Relaunch, Refused } end;
    bool asked;
};

TEST_F(CheckPageTest, TheCheckEndsOnTheWelcomePageOrInARelaunch) {
    const Outcome cases[] = {
        {"nothing newer, older system", false, true, false, false, false, false, true,
         Outcome::Welcome, false},
        {"nothing newer, not elevated but needing it", true, true, false, false, false, false, true,
         Outcome::Welcome, true},
        {"nothing newer, needing rights that are refused", true, true, false, false, false, false,
         false, Outcome::Refused, true},
        {"nothing newer, elevated", true, true, true, false, false, false, true, Outcome::Welcome,
         false},
        {"nothing newer, no rights needed", true, false, false, false, false, false, true,
         Outcome::Welcome, false},
        {"nothing newer, update mode", true, false, true, false, true, false, true,
         Outcome::Relaunch, false},
        {"a verified setup already present", true, true, true, true, false, false, true,
         Outcome::Relaunch, false},
        {"a newer setup downloaded", true, true, true, false, false, true, true, Outcome::Relaunch,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_checkSystem->m_bVista = c.vista;
        m_checkSystem->m_bElevated = c.elevated;
        m_bGrant = c.granted;
        m_nRightsAsked = 0;
        MakeRun();
        m_app->m_bRequiresElevation = c.requiresElevation;
        m_app->m_bRelaunchAtExit = c.relaunchFlag;
        m_app->m_bUpdate = c.update;
        m_app->m_bSkipCheck = false;
        m_dialog->setResult(0);
        m_dialog->ShowPage(ui::IDD_LICENSE);

        m_page->OnMessage(32871, c.downloaded ? 1 : 0, 0);
        EXPECT_EQ(m_nRightsAsked, c.asked ? 1 : 0);
        const auto* active = m_dialog->ActiveHelper();
        ASSERT_NE(active, nullptr);
        if (c.end == Outcome::Welcome) {
            EXPECT_EQ(active->m_nPageId, ui::IDD_WELCOME);
            EXPECT_FALSE(m_app->m_bRelaunchAtExit);
            EXPECT_FALSE(m_app->m_bSkipCheck);
        } else if (c.end == Outcome::Refused) {
            // The wizard ends without a relaunch, and the run fails.
            EXPECT_EQ(m_dialog->result(), ui::IDCANCEL);
            EXPECT_FALSE(m_app->m_bRelaunchAtExit);
            EXPECT_EQ(m_app->ExitCode(), CInstallOmbraApp::kQuietFailed);
        } else {
            EXPECT_EQ(m_dialog->result(), ui::IDOK);
            EXPECT_TRUE(m_app->m_bRelaunchAtExit);
            EXPECT_TRUE(m_app->m_bSkipCheck);
            // At exit the program starts itself again, on page 0 with " /SKIPCHECK".
            m_app->m_nStartPage = 0;
            EXPECT_EQ(m_app->BuildRelaunchArguments("").rfind(" /PAGE 0", 0), 0u);
            EXPECT_NE(m_app->BuildRelaunchArguments("").find(" /SKIPCHECK"), std::string::npos);
            m_app->m_nStartPage = 2;
        }
    }
}

// Enter does not leave the page while the check runs, and the check's report
// cannot pull back a wizard that has left the page.
class CheckPageMendsTest : public CheckPageTest {
protected:
    CheckPageMendsTest() {
        m_store.SetString(platform::Hive::Machine, m_app->ProgramKey(), "PylonUrl",
                          m_pylon.BaseUrl());
        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        m_pylon.HoldManifest("SoftwareInstaller");
        m_checkSystem->m_bElevated = true;
    }

    platform::CSettingsStore m_store;
    testbed::PylonService m_pylon;
};

TEST_F(CheckPageMendsTest, EnterWaitsForTheCheckAndALateReportIsIgnored) {
    m_dialog->show();
    m_dialog->ShowPage(ui::IDD_CHECK_FOR_UPDATES);
    ASSERT_TRUE(WaitFor([&] { return !m_pylon.PageRequests().empty(); }));
    QTest::keyClick(m_dialog.get(), Qt::Key_Return);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_CHECK_FOR_UPDATES);

    // Had the wizard left the page, the check's end would not bring it back.
    m_dialog->ShowPage(ui::IDD_LICENSE);
    m_pylon.ReleaseManifest("SoftwareInstaller");
    const std::string ignored =
        "Page " + std::to_string(ui::IDD_CHECK_FOR_UPDATES) + " was left; message 32871 ignored.";
    ASSERT_TRUE(WaitFor([&] {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv").find(ignored) !=
               std::string::npos;
    }));
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_LICENSE);
    EXPECT_EQ(m_dialog->result(), 0);
    EXPECT_FALSE(m_app->m_bRelaunchAtExit);
}

} // namespace
} // namespace ombra::test
