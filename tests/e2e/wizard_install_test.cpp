// Whole installations in wizard form on the testbed: the wizard (offscreen)
// with the real worker thread, the real installer process and the real
// product service, its pages clicked as a person would; and the self-update,
// which needs a relaunch, as real wizard processes.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TinyproxyFixture.h"

#include "ui/pages/PageFinish.h"
#include "ui/pages/PageWelcome.h"

#include <QTest>

#include <optional>

#include <gmock/gmock.h>

#include <sys/prctl.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

class WizardInstallTest : public E2eTest {
protected:
    void TearDown() override {
        m_dialog.reset();
        E2eTest::TearDown();
    }

    // The wizard on the page the run state starts on, as the program's
    // shell shows it.
    void ShowWizard() {
        m_dialog = MakeDialog();
        m_shell->m_pMainDialog = m_dialog.get();
        m_dialog->show();
    }

    int Active() const { return m_dialog->ActivePageId(); }

    // Waits while the wizard shows page, within the bound; the page after it.
    int WaitToLeave(int page) {
        EXPECT_TRUE(WaitFor([&] { return !m_dialog->isVisible() || Active() != page; }, kRunBound))
            << "still on page " << page;
        return Active();
    }

    void Click(int page, int control) {
        QWidget* item = m_dialog->GetPage(page)->GetDlgItem(control);
        ASSERT_NE(item, nullptr) << page << "/" << control;
        ASSERT_TRUE(item->isVisible()) << page << "/" << control;
        // A link reacts where its text is, a button anywhere.
        QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(8, 8));
    }

    // The pages this test process's wizard activated, in order.
    std::vector<int> PagesActivated() const {
        std::vector<int> pages;
        for (const auto& message : MessagesOfProcess(::getpid())) {
            int page = 0;
            if (std::sscanf(message.c_str(), "Page %d", &page) == 1 &&
                message.rfind("Page " + std::to_string(page) + " activated.", 0) == 0) {
                pages.push_back(page);
            }
        }
        return pages;
    }

    // The product window's starts, one line each.
    std::string KvamuiStarts() const { return ReadFile(KvamuiRecord()); }

    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
};

class WizardFreshInstall : public WizardInstallTest, public ::testing::WithParamInterface<bool> {};

// Directly, or with every request through a proxy that wants the user and
// password given on the command line.
TEST_P(WizardFreshInstall, ClickedThroughToTheProductWindow) {
    const bool throughProxy = GetParam();
    std::optional<TinyproxyFixture> proxy;
    std::vector<std::string> args;
    if (throughProxy) {
        proxy.emplace(TinyproxyOptions{"alice", "s3cret-pw", {}});
        args = {"/PROXYSERVER", proxy->Host(), "/PROXYPORT",     std::to_string(proxy->Port()),
                "/PROXYUSER",   "alice",       "/PROXYPASSWORD", "s3cret-pw"};
    }
    StartApp(args);
    ShowWizard();
    // The check for a newer setup finds none.
    ASSERT_EQ(WaitToLeave(ui::IDD_CHECK_FOR_UPDATES), ui::IDD_WELCOME);
    EXPECT_EQ(m_app->m_strInstallPath, DefaultFolder().string());

    // Reads the licence, then agrees there.
    Click(ui::IDD_WELCOME, ui::CPageWelcome::IDC_LICENSE_LINK);
    ASSERT_EQ(Active(), ui::IDD_LICENSE);
    Click(ui::IDD_LICENSE, ui::IDOK);
    // Nothing the requirements page must show; the removal page gets no
    // removal SDK from the service and lets the installation go on.
    ASSERT_EQ(WaitToLeave(ui::IDD_WINNOW), ui::IDD_PROGRESS);
    ASSERT_EQ(WaitToLeave(ui::IDD_PROGRESS), ui::IDD_FINISH) << ReadUtf16File(LogPath());
    EXPECT_THAT(PagesActivated(),
                ElementsAre(ui::IDD_CHECK_FOR_UPDATES, ui::IDD_WELCOME, ui::IDD_LICENSE,
                            ui::IDD_WINNOW, ui::IDD_PROGRESS, ui::IDD_FINISH));
    EXPECT_THAT(MessagesOfProcess(::getpid()),
                Contains(HasSubstr("WINNOW download failed.  Move to next page.")));
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");
    EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("OptInToSentryNet=\"false\""));
    EXPECT_FALSE(fs::exists(KvamuiRecord()));

    // "Continue to Ombra" with SentryNet left ticked: the choice reaches the
    // service, the product's window opens and the wizard ends.
    Click(ui::IDD_FINISH, ui::CPageFinish::IDC_CONTINUE);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_TRUE(PollUntil([&] { return KvamuiStarts() == "<none>\n"; }, kRunBound))
        << KvamuiStarts();
    EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("OptInToSentryNet=\"true\""));
    EXPECT_TRUE(m_services->m_messages.empty());
    m_app->ExitInstance();

    if (throughProxy) {
        const auto requests = m_pylon.Requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests) {
            EXPECT_THAT(request.Header("Via"), HasSubstr("tinyproxy")) << request.target;
        }
        EXPECT_THAT(proxy->Log(), HasSubstr(std::string("/packages/") + kProductPackageName));
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, WizardFreshInstall, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheProxy" : "Direct";
                         });

TEST_F(WizardInstallTest, UpdateNowInstallsTheNewerPackage) {
    const fs::path folder = m_sandbox.SystemRoot() / "opt/My Ombra";
    InstallProductDirectly(folder);
    OfferProduct("OmbraSetup-7.2.0.0.bin", "7.2.0.0");
    // As the updater's own relaunch starts it, past the check for a newer
    // setup.
    StartApp({"/U", "/SKIPCHECK"});
    EXPECT_EQ(m_app->m_strInstallPath, folder.string());
    ShowWizard();
    ASSERT_EQ(Active(), ui::IDD_UPDATE);

    Click(ui::IDD_UPDATE, ui::IDOK);
    ASSERT_EQ(Active(), ui::IDD_LICENSE);
    EXPECT_EQ(m_store.GetDword(platform::Hive::User, kProgramKey, "PromptShown"), 3u);
    Click(ui::IDD_LICENSE, ui::IDOK);
    ASSERT_EQ(WaitToLeave(ui::IDD_PROGRESS), ui::IDD_FINISH) << ReadUtf16File(LogPath());
    // An update has no removal page.
    EXPECT_THAT(PagesActivated(),
                ElementsAre(ui::IDD_UPDATE, ui::IDD_LICENSE, ui::IDD_PROGRESS, ui::IDD_FINISH));
    EXPECT_EQ(InstalledVersion(), "7.2.0.0");
    EXPECT_THAT(InstalledPackage(folder), HasSubstr("OmbraSetup-7.2.0.0.bin"));

    Click(ui::IDD_FINISH, ui::CPageFinish::IDC_CONTINUE);
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_TRUE(PollUntil([&] { return KvamuiStarts() == "<none>\n"; }, kRunBound))
        << KvamuiStarts();
    m_app->ExitInstance();
}

// The newer setup takes over in a process of its own, where no click of this
// test reaches: it is followed to its welcome page and ended there, as the
// end of a session would end it. The proxy with its password goes along.
TEST_F(WizardInstallTest, TheNewerSetupTakesOverThroughTheProxy) {
    TinyproxyFixture proxy({"alice", "s3cret-pw", {}});
    OfferNewerSetup();
    // The newer setup, orphaned when the first one ends, comes to us.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    platform::CProcessLauncher launcher;
    const auto first =
        launcher.Start(INSTALL_OMBRA_EXE,
                       {"/PROXYSERVER", proxy.Host(), "/PROXYPORT", std::to_string(proxy.Port()),
                        "/PROXYUSER", "alice", "/PROXYPASSWORD", "s3cret-pw"},
                       nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(launcher.Wait(*first, kRunBound), 0);

    pid_t newer = -1;
    EXPECT_TRUE(PollUntil([&] { return (newer = ProcessWithCommandLine(kNewerSetupName)) > 0; },
                          kRunBound));
    if (newer > 0) {
        EXPECT_TRUE(
            WaitForLogLine(LogPath(), std::to_string(newer), "Page 113 activated.", kRunBound));
        EXPECT_EQ(::kill(newer, SIGTERM), 0);
        // Stopped before it was done: a failure.
        EXPECT_EQ(launcher.Wait(newer, kRunBound), Status(CInstallOmbraApp::kQuietFailed));
        const auto messages = MessagesOfProcess(newer);
        EXPECT_THAT(messages, Contains(HasSubstr(" Installer file version is 7.0.5.0.")));
        EXPECT_THAT(messages, Contains(HasSubstr("/PROXYSERVER 127.0.0.1")));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    // The password went over in the hand-over file, which the newer setup
    // took; it is written nowhere else.
    EXPECT_FALSE(fs::exists(m_sandbox.ConfigHome() / "Ombra/proxy-handover"));
    EXPECT_THAT(ReadUtf16File(LogPath()), Not(HasSubstr("s3cret-pw")));
    // The check and the download of the newer setup came through the proxy.
    const auto requests = m_pylon.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_THAT(request.Header("Via"), HasSubstr("tinyproxy")) << request.target;
    }
    bool downloaded = false;
    for (const auto& request : m_pylon.PackageRequests()) {
        downloaded |= request.path == std::string("/packages/") + kNewerSetupName;
    }
    EXPECT_TRUE(downloaded);
}

} // namespace
} // namespace ombra::test
