// The restart and finish pages against the testbed: the product service
// stand-in and the login manager stand-in on a private system bus, the
// product's user-interface stand-in in the product folder.
#include "documents/KvXml.h"
#include "documents/ServiceConfig/ServiceConfig.h"
#include "product/ProductInstaller.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateBus.h"
#include "tests/ui/UiFixture.h"
#include "ui/Hyperlink.h"
#include "ui/pages/PageFinish.h"
#include "ui/pages/PageRestart.h"
#include "ui/pages/PopupSentryNet.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

namespace fs = std::filesystem;
using ui::CPageFinish;
using ui::CPageRestart;

// Drives the wizard's restart and finish pages against real child processes on a private system
// bus, and Text looks up a string-table entry. Helpers start the product service on a sandboxed
// state folder whose ServiceConfig.xml holds a known site id. They can also start a login-manager
// process that records each reboot request, and open the dialog on a chosen start page. Each test
// clicks or types on a page, then checks the dialog's result through a QSignalSpy on finished, the
// next-logon command, the reboot record, the log, the telemetry document, the stored config and
// the launcher's record of started programs.
std::string Text(unsigned id) {
    return resources::String(id);
}

class EndPagesTest : public UiTest {
protected:
    // The bus must exist and be valid before anything is started on it. The state folder gets a
    // config whose site id, site-4711, is the value later tests expect to see carried through.
    void SetUp() override {
        m_bus = std::make_unique<PrivateSystemBus>(std::vector<fs::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";
        m_state = m_sandbox.Root() / "service-state";
        fs::create_directories(m_state);
        WriteServiceConfig();
        m_app->m_strInstallAppPath = "/opt/setup/InstallOmbra";

        // The telemetry of this run goes to the sandbox.
        m_app->Metric().StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit,
                                       "Brightwell", "Ombra");
        // Recording has to be active before any page opens, because the telemetry test inspects
        // the document the opening page writes into.
        ASSERT_TRUE(m_app->Metric().IsRecording());
    }

    // Runs in reverse of the setup order: recording stops, the dialog goes, then the login manager
    // and the service, and last the bus they sit on.
    void TearDown() override {
        m_app->Metric().StopRecording();
        m_dialog.reset();
        m_logind.Stop();
        m_service.Stop();
        m_bus.reset();
    }

    // Writes a config holding only the site id. Tests call it again before each case to undo what
    // an earlier case stored, and compare this file's bytes before and after a click to prove
    // nothing was written.
    void WriteServiceConfig() {
        KvXmlServiceConfig::CServiceConfig config;
        config.m_strSiteID = "site-4711";
        std::string xml;
        ASSERT_TRUE(KvXml::MarshalToUtf8(config, xml));
        WriteFile(m_state / "ServiceConfig.xml", xml);
    }
    // A parse failure is recorded with EXPECT rather than ASSERT, since ASSERT cannot be used in a
    // function returning a value; the default-constructed config is then returned.
    KvXmlServiceConfig::CServiceConfig StoredServiceConfig() {
        const std::string xml = ReadFile(m_state / "ServiceConfig.xml");
        KvXmlServiceConfig::CServiceConfig config;
        EXPECT_TRUE(KvXml::UnmarshalFromBytes(config, xml.data(), xml.size()));
        return config;
    }

    // Blocks up to 20 seconds for the service's first output line, which must begin with READY;
    // rfind at position 0 is a prefix test. An empty read or any other first line fails the test.
    void StartService() {
        ASSERT_TRUE(m_service.Start({PRODUCT_SERVICE_EXE, "--state", m_state.string()}));
        const auto line = m_service.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(line && line->rfind("READY", 0) == 0) << "the product service did not start";
    }
    // The process appends one line per reboot request to reboots.txt. With refuse it also gets
    // --refuse, which the refused-restart test pairs with an access-denied message.
    void StartLogind(bool refuse) {
        std::vector<std::string> argv{LOGIND_STANDIN_EXE, "--record", Reboots().string()};
        if (refuse) {
            argv.push_back("--refuse");
        }
        ASSERT_TRUE(m_logind.Start(argv));
        const auto line = m_logind.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(line && line->rfind("READY", 0) == 0) << "the login manager did not start";
    }
    fs::path Reboots() const { return m_sandbox.Root() / "reboots.txt"; }

    // The wizard on a start page, shown as the main window.
    void Open(int startPage) {
        // The start page must be set before the dialog is built. The spy is attached before show,
        // so a result emitted at any later point is caught.
        m_app->m_nStartPage = startPage;
        m_dialog = MakeDialog();
        m_shell->m_pMainDialog = m_dialog.get();
        // Result reads only the first emission, so each Open replaces the spy together with the
        // dialog.
        m_finished = std::make_unique<QSignalSpy>(m_dialog.get(), &QDialog::finished);
        m_dialog->show();
    }
    CPageRestart* Restart() const {
        // This is a static_cast, so the page registered under IDD_RESTART has to be a
        // CPageRestart.
        return static_cast<CPageRestart*>(m_dialog->GetPage(ui::IDD_RESTART));
    }
    CPageFinish* Finish() const {
        return static_cast<CPageFinish*>(m_dialog->GetPage(ui::IDD_FINISH));
    }
    // The result the wizard ended with; nullopt while it runs.
    std::optional<int> Result() const {
        // No spy or no emission yet means the wizard is still running. Otherwise the first
        // argument of the first finished signal is the result, for example IDOK after Restart or 0
        // after the finish page's button.
        if (!m_finished || m_finished->count() == 0) {
            return std::nullopt;
        }
        return m_finished->at(0).at(0).toInt();
    }

    std::optional<std::string> RunOnceCommand() const {
        // The command is keyed by the application title, which is why tests remove that same key
        // before each case.
        return m_app->Services().runOnce->Read(Text(resources::IDS_APP_TITLE));
    }
    std::string Log() const {
        // The log is UTF-16 and read whole each time, so a substring check sees every line written
        // since the sandbox was made, earlier cases of the same test included.
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    // The product folder with the user-interface stand-in in it, known to
    // the settings store as the product service keeps it.
    fs::path InstallProductUi() {
        // Copies the program over any earlier copy and records the folder as the install directory
        // under the product's service key. It then points an environment variable at the record
        // file, where the program writes the line it was started with.
        const fs::path folder = m_sandbox.Root() / "product";
        fs::create_directories(folder);
        fs::copy_file(KVAMUI_EXE, folder / "kvamui", fs::copy_options::overwrite_existing);
        m_app->Services().settings->SetString(platform::Hive::Machine, product::kServiceKey,
                                              product::kInstallDirValue, folder.string());
        m_sandbox.SetEnv("OMBRA_TESTBED_KVAMUI_RECORD", ProductUiStarts().string());
        return folder;
    }
    fs::path ProductUiStarts() const { return m_sandbox.Root() / "kvamui-starts.txt"; }

    std::unique_ptr<PrivateSystemBus> m_bus;
    fs::path m_state;
    ChildProcess m_service;
    ChildProcess m_logind;
    // Reset at the end of each case and in TearDown, so the next Open always builds a fresh
    // wizard.
    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    std::unique_ptr<QSignalSpy> m_finished;
};

// ---- The restart page ----

TEST_F(EndPagesTest, RestartTextsAndCommandFollowTheRestartReason) {
    // Both processes stay up for all three cases, so the reboot record grows by one line per case.
    StartService();
    StartLogind(false);
    struct Case {
        int reason;
        unsigned title;
        unsigned note;
        unsigned recommendation;
        bool restartLaterShown;
        const char* option; // carried by the restart command, or null
    };
    // Reason 1 has its own three texts, hides Restart Later and expects the page-10 option. Reason
    // 2 expects the finish option. Reason 0 shares reason 2's texts but expects neither option.
    const Case cases[] = {
        {1, 299, 294, 295, false, " /Page 10 /R "},
        {2, 298, 297, 296, true, " /Finish "},
        {0, 298, 297, 296, true, nullptr},
    };
    // Counts clicks across cases: after the second case reboots.txt must hold exactly two
    // identical lines.
    int reboots = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        m_app->m_nRestartReason = c.reason;
        // Clearing the command first means the check below sees only what this case wrote.
        m_app->Services().runOnce->Remove(Text(resources::IDS_APP_TITLE));
        Open(4);
        CPageRestart* page = Restart();
        ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_RESTART);
        EXPECT_EQ(page->GetDlgItemText(CPageRestart::IDC_TITLE), Text(c.title));
        EXPECT_EQ(page->GetDlgItemText(CPageRestart::IDC_NOTE), Text(c.note));
        EXPECT_EQ(page->GetDlgItemText(CPageRestart::IDC_RECOMMENDATION), Text(c.recommendation));
        EXPECT_EQ(page->GetDlgItemText(CPageRestart::IDC_TEXT), Text(255));
        // The sentence that matters most is the bold one.
        const bool noteBold = c.reason != 1;
        EXPECT_EQ(page->GetDlgItem(CPageRestart::IDC_NOTE)->font(),
                  noteBold ? page->TitleFont() : page->TextFont());
        EXPECT_EQ(page->GetDlgItem(CPageRestart::IDC_RECOMMENDATION)->font(),
                  noteBold ? page->TextFont() : page->TitleFont());
        EXPECT_EQ(page->GetDlgItem(CPageRestart::IDC_RESTART_LATER)->isVisible(),
                  c.restartLaterShown);
        // The Restart button holds the focus as soon as the page opens.
        EXPECT_EQ(m_dialog->focusWidget(), page->GetDlgItem(CPageRestart::IDC_RESTART));

        QTest::mouseClick(page->GetDlgItem(CPageRestart::IDC_RESTART), Qt::LeftButton);
        EXPECT_EQ(Result(), ui::IDOK);
        const auto command = RunOnceCommand();
        ASSERT_TRUE(command);
        // Each known option must appear only when it is this case's option. With a null option
        // both must be absent, so for reason 0 the command carries neither.
        for (const char* option : {" /Page 10 /R ", " /Finish "}) {
            if (c.option && std::string(option) == c.option) {
                EXPECT_THAT(*command, HasSubstr(option));
            } else {
                EXPECT_THAT(*command, Not(HasSubstr(option)));
            }
        }
        ++reboots;
        std::string expected;
        // Builds the expected record, for example two "Reboot interactive=true" lines on the
        // second pass.
        for (int i = 0; i < reboots; ++i) {
            expected += "Reboot interactive=true\n";
        }
        EXPECT_EQ(ReadFile(Reboots()), expected);
        EXPECT_THAT(Log(),
                    HasSubstr("KVMetric\tCPageRestart::_SetupRunOnce:\tWriting to RunOnce Key: "));
        m_dialog.reset();
    }
    // No case raised a message box.
    EXPECT_TRUE(m_services->m_messages.empty());
}

TEST_F(EndPagesTest, RestartWithoutTheCommandForTheNextLogonStaysAndRestartLaterStillEnds) {
    StartService();
    StartLogind(false);
    // The autostart folder cannot be made: a file stands in its place.
    fs::create_directories(m_sandbox.ConfigHome());
    WriteFile(m_sandbox.ConfigHome() / "autostart", "in the way");
    // With m_bUpdate set, the body text is string 256 instead of the 255 seen in the first test.
    m_app->m_nRestartReason = 2;
    m_app->m_bUpdate = true;
    Open(4);
    CPageRestart* page = Restart();
    EXPECT_EQ(page->GetDlgItemText(CPageRestart::IDC_TEXT), Text(256));

    // Without the command, Restart neither ends the wizard nor asks for a reboot: the page stays
    // and reboots.txt is never created.
    QTest::mouseClick(page->GetDlgItem(CPageRestart::IDC_RESTART), Qt::LeftButton);
    EXPECT_EQ(Result(), std::nullopt);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_RESTART);
    EXPECT_FALSE(fs::exists(Reboots()));
    EXPECT_THAT(Log(), HasSubstr("KVMetric\tCPageRestart::_SetupRunOnce:\tUnable to open the "
                                 "RunOnce autostart folder."));

    // Restart Later still ends the wizard with IDOK and still requests no reboot, even though no
    // command was stored.
    auto* later = page->Item<ui::CHyperlink>(CPageRestart::IDC_RESTART_LATER);
    QTest::mouseClick(later, Qt::LeftButton, {}, QPoint(5, later->height() / 2));
    EXPECT_EQ(Result(), ui::IDOK);
    EXPECT_FALSE(fs::exists(Reboots()));
}

TEST_F(EndPagesTest, RestartLaterLeavesTheCommandWithoutRestarting) {
    StartService();
    StartLogind(false);
    m_app->m_nRestartReason = 2;
    Open(4);
    // Restart Later stores the finish command but never contacts the login manager, so reboots.txt
    // never appears.
    auto* later = Restart()->Item<ui::CHyperlink>(CPageRestart::IDC_RESTART_LATER);
    QTest::mouseClick(later, Qt::LeftButton, {}, QPoint(5, later->height() / 2));
    EXPECT_EQ(Result(), ui::IDOK);
    ASSERT_TRUE(RunOnceCommand());
    EXPECT_THAT(*RunOnceCommand(), HasSubstr(" /Finish "));
    EXPECT_FALSE(fs::exists(Reboots()));
}

TEST_F(EndPagesTest, RefusedRestartIsShownAndTheWizardStillEnds) {
    StartService();
    // The login manager records the request and then denies it.
    StartLogind(true);
    m_app->m_nRestartReason = 1;
    Open(4);
    QTest::mouseClick(Restart()->GetDlgItem(CPageRestart::IDC_RESTART), Qt::LeftButton);

    // The request was sent once even though it was refused.
    EXPECT_EQ(ReadFile(Reboots()), "Reboot interactive=true\n");
    ASSERT_EQ(m_services->m_messages.size(), 1u);
    // The message is the string-table prefix followed directly by the bus error text with no
    // separator, shown with a warning icon; the wizard still ends with IDOK.
    EXPECT_EQ(m_services->m_messages[0],
              Text(resources::IDS_RESTART_FAILED) +
                  "Access denied: the restart was refused by the policy.");
    EXPECT_EQ(m_services->m_icons[0], ui::MessageBoxIcon::Warning);
    EXPECT_EQ(Result(), ui::IDOK);
    // The command stays for the restart the user makes by hand.
    ASSERT_TRUE(RunOnceCommand());
    EXPECT_THAT(*RunOnceCommand(), HasSubstr(" /Page 10 /R "));
}

TEST_F(EndPagesTest, RestartWithoutLoginManagerShowsTheBusError) {
    // No login manager is started, so the reboot call on the bus fails. Only the prefix is checked
    // exactly, because the bus's own error text is not fixed here.
    StartService();
    m_app->m_nRestartReason = 0;
    Open(4);
    QTest::mouseClick(Restart()->GetDlgItem(CPageRestart::IDC_RESTART), Qt::LeftButton);
    // Exactly one message box is shown for the failed call.
    ASSERT_EQ(m_services->m_messages.size(), 1u);
    const std::string prefix = Text(resources::IDS_RESTART_FAILED);
    ASSERT_THAT(m_services->m_messages[0], ::testing::StartsWith(prefix));
    // Whatever the bus said, the user sees a reason after the text.
    EXPECT_GT(m_services->m_messages[0].size(), prefix.size());
    EXPECT_EQ(Result(), ui::IDOK);
}

TEST_F(EndPagesTest, RestartPageCannotBeCancelledAndTakesTheCloseBoxWhileShown) {
    StartService();
    m_app->m_nRestartReason = 0;
    Open(4);
    // While the restart page shows, the dialog reports no close box and its window lacks the
    // close-button hint.
    EXPECT_FALSE(m_dialog->HasCloseBox());
    EXPECT_FALSE(m_dialog->windowHandle()->flags().testFlag(Qt::WindowCloseButtonHint));

    // Escape and close() are both ignored: there is no result, the dialog stays visible on the
    // restart page, and no message box appears.
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    m_dialog->close();
    EXPECT_EQ(Result(), std::nullopt);
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_RESTART);
    EXPECT_TRUE(m_services->m_messages.empty());

    // Outside a demo the title is only a title.
    QTest::mouseClick(Restart()->GetDlgItem(CPageRestart::IDC_TITLE), Qt::LeftButton);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_RESTART);
}

TEST_F(EndPagesTest, DemoTitleClickGoesToTheFinishPageAndGivesTheCloseBoxBack) {
    StartService();
    m_app->m_nDemo = 3;
    Open(4);
    EXPECT_FALSE(m_dialog->HasCloseBox());
    // In the demo setting used here, the title moves to IDD_FINISH, and leaving the restart page
    // gives back both the close box and the window's close-button hint.
    QTest::mouseClick(Restart()->GetDlgItem(CPageRestart::IDC_TITLE), Qt::LeftButton);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_FINISH);
    EXPECT_TRUE(m_dialog->HasCloseBox());
    EXPECT_TRUE(m_dialog->windowHandle()->flags().testFlag(Qt::WindowCloseButtonHint));
}

// ---- The telemetry header of both pages ----

TEST_F(EndPagesTest, TelemetryHeaderCarriesTheServiceSiteId) {
    struct Case {
        int startPage;
        bool serviceRunning;
        const char* siteId;
        bool siteIdTestPoint;
        const char* errorLine; // logged when the service gives no site id
    };
    // Each start page runs once with the service and once without. Without it, the site id becomes
    // the literal "BAD  SITE ID" with two spaces, and an error line is logged under each page's
    // own tag. Only the restart page adds a Site ID Test point.
    const Case cases[] = {
        {4, true, "site-4711", true, nullptr},
        {4, false, "BAD  SITE ID", true,
         "KVMetric\tCPageRestart::OnShowWindow:\tError getting site ID"},
        {5, true, "site-4711", false, nullptr},
        {5, false, "BAD  SITE ID", false,
         "KVWinHttp\tCPageFinish::OnSetActive:\tError getting site ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.startPage) + (c.serviceRunning ? " with" : " without") +
                     " service");
        // The first case finds the service not running, since this test calls StartService only
        // here. Cases without the service stop it.
        if (c.serviceRunning && !m_service.Running()) {
            StartService();
        } else if (!c.serviceRunning) {
            m_service.Stop();
        }
        // A fresh document, so that only this page's points are in it.
        m_app->Metric().StopRecording();
        m_app->Metric().StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit,
                                       "Brightwell", "Ombra");
        Open(c.startPage);

        int points = 0;
        // Counts points named Site ID Test in the document recorded while the page opened; each
        // point's value must equal its name.
        for (const auto& item : m_app->Metric().Document().m_Items.m_Item) {
            if (item.m_strName.Get() == "Site ID Test") {
                EXPECT_EQ(item.m_strValue.Get(), "Site ID Test");
                ++points;
            }
        }
        EXPECT_EQ(points, c.siteIdTestPoint ? 1 : 0);

        // Every document started from now on carries the header.
        m_app->Metric().StopRecording();
        m_app->Metric().StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit,
                                       "Brightwell", "Ombra");
        const auto& document = m_app->Metric().Document();
        EXPECT_EQ(document.m_strProcessName.Get(), "InstallOmbra");
        // The site id read when the page opened stays in every new document: site-4711 from the
        // config, or the fallback text without the service.
        EXPECT_EQ(document.m_strSiteID.Get(), c.siteId);
        EXPECT_EQ(document.m_strComponent.Get(), "InstallOmbra");
        if (c.errorLine) {
            EXPECT_THAT(Log(), HasSubstr(c.errorLine));
        }
        m_dialog.reset();
    }
}

// ---- The finish page ----

// Enter ends the wizard from the finish page without applying the choice or
// starting anything, wherever the focus is; Space works the focused control.
class EndPagesMendsTest : public EndPagesTest {};

TEST_F(EndPagesMendsTest, EnterOnTheFinishPageEndsTheWizardAndSpaceWorksTheFocusedControl) {
    StartService();
    // Two rounds: Enter with the focus left on the Continue button, then Enter after Space has put
    // the focus on the check box and cleared it.
    for (const bool onCheckBox : {false, true}) {
        SCOPED_TRACE(onCheckBox ? "focus on the check box" : "focus on the button");
        // Each round resets the config, the start record and the product folder, so the
        // comparisons below see only this round's effects.
        WriteServiceConfig();
        const std::string before = ReadFile(m_state / "ServiceConfig.xml");
        fs::remove(ProductUiStarts());
        InstallProductUi();
        const size_t startedBefore = m_launcher->m_started.size();

        Open(5);
        CPageFinish* page = Finish();
        ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_FINISH);
        auto* check = page->Item<QCheckBox>(CPageFinish::IDC_SENTRYNET);
        ASSERT_TRUE(check->isChecked());
        if (onCheckBox) {
            check->setFocus(Qt::TabFocusReason);
            QTest::keyClick(check, Qt::Key_Space);
            EXPECT_FALSE(check->isChecked()) << "Space did not clear the box";
        }
        // Return goes to whichever widget has the focus, not to the page.
        QWidget* focused = m_dialog->focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, Qt::Key_Return);

        // Enter hides the dialog with result 0, leaves the box as Space left it, writes nothing to
        // the config and starts nothing through the launcher.
        EXPECT_FALSE(m_dialog->isVisible());
        EXPECT_EQ(Result(), 0);
        EXPECT_EQ(check->isChecked(), !onCheckBox) << "Enter toggled the box";
        EXPECT_EQ(ReadFile(m_state / "ServiceConfig.xml"), before);
        EXPECT_EQ(m_launcher->m_started.size(), startedBefore);
        m_dialog.reset();
    }
}

TEST_F(EndPagesTest, FinishAppliesTheChoiceAndStartsTheProductWindow) {
    StartService();
    struct Case {
        const char* name;
        bool update;
        bool noLaunch;
        bool productUi;    // the product folder holds the user interface
        bool uncheck;      // the user clears the check box
        int command;       // the control clicked
        const char* optIn; // "true", "false", or null: left as it was
        const char* start; // the stand-in's record line, or null: nothing started
    };
    const Case cases[] = {
        {"fresh install", false, false, true, false, CPageFinish::IDC_CONTINUE, "true", "<none>"},
        {"unchecked", false, false, true, true, CPageFinish::IDC_CONTINUE, "false", "<none>"},
        {"update", true, false, true, false, CPageFinish::IDC_CONTINUE, nullptr, "<none>"},
        {"no launch", false, true, true, false, CPageFinish::IDC_CONTINUE, "true", nullptr},
        {"feature", false, false, true, false, CPageFinish::IDC_FEATURE, "true", "FEEDGUARD"},
        {"no product window", false, false, false, false, CPageFinish::IDC_CONTINUE, "true",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteServiceConfig();
        const std::string before = ReadFile(m_state / "ServiceConfig.xml");
        // The folder and its settings key are removed first, so a case without the program finds
        // no install directory.
        fs::remove(ProductUiStarts());
        fs::remove_all(m_sandbox.Root() / "product");
        m_app->Services().settings->DeleteKey(platform::Hive::Machine, product::kServiceKey);
        if (c.productUi) {
            InstallProductUi();
        }
        m_app->m_bUpdate = c.update;
        m_app->m_bNoLaunch = c.noLaunch;
        const size_t startedBefore = m_launcher->m_started.size();

        Open(5);
        CPageFinish* page = Finish();
        ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_FINISH);
        auto* check = page->Item<QCheckBox>(CPageFinish::IDC_SENTRYNET);
        // An update hides the check box and its explanation link, and shows body text 258 instead
        // of 245.
        EXPECT_EQ(check->isVisible(), !c.update);
        EXPECT_EQ(page->GetDlgItem(CPageFinish::IDC_WHAT_IS_SENTRYNET)->isVisible(), !c.update);
        EXPECT_EQ(page->GetDlgItemText(CPageFinish::IDC_TEXT), Text(c.update ? 258 : 245));
        // Whether a program will start decides the button label: the fixed Continue label when it
        // launches, the Close string otherwise.
        const bool launches = c.start != nullptr;
        EXPECT_EQ(page->GetDlgItemText(CPageFinish::IDC_CONTINUE),
                  launches ? "Continue to &Ombra" : Text(resources::IDS_CLOSE));
        // The product path stays empty exactly when the program was not copied.
        EXPECT_EQ(page->m_strProductUiPath.empty(), !c.productUi);
        EXPECT_EQ(m_dialog->focusWidget(), page->GetDlgItem(CPageFinish::IDC_CONTINUE));
        // The wizard stays above other windows, and still shows.
        EXPECT_TRUE(m_dialog->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(m_dialog->isVisible());
        // One log line covers both reasons for not launching.
        if (!launches) {
            EXPECT_THAT(Log(), HasSubstr("KVWinHttp\tCPageFinish::OnSetActive:\tKVAMUI not found "
                                         "or NoLaunchApp specified."));
        }

        // On a fresh install the box starts checked.
        if (!c.update) {
            EXPECT_TRUE(check->isChecked());
        }
        if (c.uncheck) {
            QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
            ASSERT_FALSE(check->isChecked());
        }
        QWidget* control = page->GetDlgItem(c.command);
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(5, control->height() / 2));
        // Both the Continue button and the feature control end the wizard with result 0.
        EXPECT_EQ(Result(), 0);

        const KvXmlServiceConfig::CServiceConfig stored = StoredServiceConfig();
        // When a choice is written, both opt-in flags get the same value and the site id written
        // in setup survives the write.
        if (c.optIn == nullptr) {
            EXPECT_EQ(ReadFile(m_state / "ServiceConfig.xml"), before);
        } else {
            const bool expected = std::string(c.optIn) == "true";
            ASSERT_TRUE(stored.m_bOptInToSentryNet.IsSet());
            ASSERT_TRUE(stored.m_bOptInToSentryNetUploadFiles.IsSet());
            EXPECT_EQ(stored.m_bOptInToSentryNet.Get(), expected);
            EXPECT_EQ(stored.m_bOptInToSentryNetUploadFiles.Get(), expected);
            EXPECT_EQ(stored.m_strSiteID, "site-4711");
        }

        if (!launches) {
            EXPECT_EQ(m_launcher->m_started.size(), startedBefore);
        } else {
            // Exactly one program was started, at the copied path. Its own record proves it ran,
            // and that file is polled because the program writes it on its own schedule.
            ASSERT_EQ(m_launcher->m_started.size(), startedBefore + 1);
            const auto& started = m_launcher->m_started.back();
            EXPECT_EQ(started.program, m_sandbox.Root() / "product" / "kvamui");
            EXPECT_TRUE(PollUntil([&] { return !ReadFile(ProductUiStarts()).empty(); },
                                  std::chrono::seconds(20)));
            EXPECT_EQ(ReadFile(ProductUiStarts()), std::string(c.start) + "\n");
            // The page reaps the program itself: no zombie is left behind.
            const fs::path proc = "/proc/" + std::to_string(started.pid);
            // A /proc/<pid> entry stays until the exited child has been waited for, so its removal
            // shows the page reaped it.
            EXPECT_TRUE(PollUntil([&] { return !fs::exists(proc); }, std::chrono::seconds(20)));
        }
        m_dialog.reset();
    }
}

TEST_F(EndPagesTest, ClosingTheFinishPageStoresNothingAndStartsNothing) {
    StartService();
    InstallProductUi();
    const std::string before = ReadFile(m_state / "ServiceConfig.xml");
    Open(5);
    QCheckBox* check = Finish()->Item<QCheckBox>(CPageFinish::IDC_SENTRYNET);
    // The box is cleared and then the window is closed. The finish page accepts the close with
    // IDCANCEL, and neither the cleared choice nor a launch takes effect.
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(8, check->height() / 2));
    m_dialog->close();
    EXPECT_EQ(Result(), ui::IDCANCEL);
    EXPECT_TRUE(m_services->m_messages.empty());
    EXPECT_EQ(ReadFile(m_state / "ServiceConfig.xml"), before);
    EXPECT_TRUE(m_launcher->m_started.empty());
}

TEST_F(EndPagesTest, WhatIsSentryNetExplainsInAPopupAndTheWizardGoesOn) {
    StartService();
    const std::string before = ReadFile(m_state / "ServiceConfig.xml");
    Open(5);
    bool popupShown = false;
    // Runs inside the popup's modal loop, then closes it.
    QTimer timer;
    // A zero-interval timer fires inside the modal loop that the link's click starts. Each tick
    // returns until the active modal widget is the popup; then the timer stops and accepts the
    // popup, so mouseClick can return.
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* popup = dynamic_cast<ui::CPopupSentryNet*>(QApplication::activeModalWidget());
        if (!popup) {
            return;
        }
        timer.stop();
        popupShown = true;
        popup->accept();
    });
    timer.start();
    auto* link = Finish()->GetDlgItem(CPageFinish::IDC_WHAT_IS_SENTRYNET);
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(5, link->height() / 2));
    // The popup was reached, and accepting it left the wizard running on the finish page with the
    // config unchanged.
    EXPECT_TRUE(popupShown);
    EXPECT_EQ(Result(), std::nullopt);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_FINISH);
    EXPECT_EQ(ReadFile(m_state / "ServiceConfig.xml"), before);
}

} // namespace
} // namespace ombra::test
