// The requirements page in the wizard (offscreen): the real connectivity
// check against the testbed update service or a port that refuses, the
// incompatible programs found on a sandboxed machine, and the uninstaller
// stand-in started as a real process.
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/System.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/support/InstalledPrograms.h"
#include "tests/ui/UiFixture.h"
#include "ui/pages/PageRequirements.h"
#include "ui/pages/PageWinnow.h"
#include "ui/pages/PopupContinue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ui::CPageRequirements;

namespace ombra::test {
namespace {

// A loopback port that refuses connections: bound, but never listening.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/request"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

constexpr const char* kShieldwall = "Shieldwall Antivirus";
constexpr const char* kCobalt = "Cobalt Anti-Spyware";
constexpr const char* kGrimGuard = "GrimGuard Internet Security";

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class RequirementsTest : public UiTest {
protected:
    RequirementsTest() { SetSiteUrl(m_service.BaseUrl()); }

    // A removal step started by the page that follows would outlive the run
    // state it works on.
    ~RequirementsTest() override {
        if (m_dialog) {
            if (auto* winnow = dynamic_cast<ui::CPageWinnow*>(m_dialog->GetPage(ui::IDD_WINNOW))) {
                EXPECT_TRUE(WaitFor([&] { return winnow->m_pWorker.expired(); }));
            }
        }
    }

    // Where the connectivity check connects: the update service's address.
    void SetSiteUrl(const std::string& url) {
        ASSERT_TRUE(
            m_store.SetString(platform::Hive::Machine, m_app->ProgramKey(), "PylonUrl", url));
    }

    // The wizard on its start page, shown, so that pages see their hiding.
    void Open() {
        m_dialog = MakeDialog();
        m_dialog->show();
        m_page = dynamic_cast<CPageRequirements*>(m_dialog->GetPage(ui::IDD_REQUIREMENTS));
        ASSERT_NE(m_page, nullptr);
    }

    // The programs the detection finds now, for the page to show.
    void FindPrograms() {
        ASSERT_TRUE(CVInstallHelper::FindIncompatiblePrograms(m_app->m_mapIncompatiblePrograms,
                                                              *m_app->Services().settings,
                                                              *m_app->Services().folders));
        m_app->m_bShowIncompatible = true;
    }

    bool Shown(int id) const { return m_page->GetDlgItem(id)->isVisibleTo(m_page); }
    std::string Text(int id) const { return m_page->GetDlgItemText(id); }

    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        auto* list = m_page->Item<QListWidget>(CPageRequirements::IDC_PROGRAM_LIST);
        for (int i = 0; i < list->count(); ++i) {
            names.push_back(list->item(i)->text().toStdString());
        }
        return names;
    }
    void Select(const std::string& name) {
        auto* list = m_page->Item<QListWidget>(CPageRequirements::IDC_PROGRAM_LIST);
        const auto items = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << name;
        list->setCurrentItem(items.front());
    }

    // Presses "Uninstall Selected"; while the continue popup is open,
    // whileOpen runs, then the popup's "Continue" is pressed.
    void UninstallWithPopup(const std::function<void()>& whileOpen) {
        bool answered = false;
        QTimer::singleShot(0, [&] {
            ui::CPopupContinue* popup = nullptr;
            const bool shown = WaitFor([&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (auto* found = dynamic_cast<ui::CPopupContinue*>(widget);
                        found && found->isVisible()) {
                        popup = found;
                    }
                }
                return popup != nullptr;
            });
            ASSERT_TRUE(shown);
            whileOpen();
            answered = true;
            QTest::mouseClick(popup->GetDlgItem(ui::IDOK), Qt::LeftButton);
        });
        m_page->SendCommand(CPageRequirements::IDC_UNINSTALL);
        EXPECT_TRUE(answered) << "the continue popup was not shown";
    }

    // Waits for the uninstaller the page started to end; its exit code.
    int UninstallerExit() {
        if (m_launcher->m_started.empty()) {
            ADD_FAILURE() << "no uninstaller was started";
            return -1;
        }
        return m_launcher->Wait(m_launcher->m_started.back().pid, std::chrono::seconds(20))
            .value_or(-1);
    }

    std::optional<std::string> RestartCommand() {
        return m_app->Services().runOnce->Read(resources::String(resources::IDS_APP_TITLE));
    }

    std::string Log() const {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }

    fs::path Uninstaller() const { return OMBRA_TEST_UNINSTALLER; }

    platform::CSettingsStore m_store;
    testbed::PylonService m_service;
    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    CPageRequirements* m_page = nullptr;
};

// ---- Nothing to show ----

class RequirementsSkipped : public RequirementsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RequirementsSkipped, WhenTheSiteAnswersAndNothingIsWrong) {
    const bool update = GetParam();
    m_app->m_bUpdate = update;
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    EXPECT_FALSE(m_page->isVisible());
    EXPECT_EQ(m_dialog->ActivePageId(), update ? ui::IDD_PROGRESS : ui::IDD_WINNOW);
    EXPECT_THAT(Log(), Not(HasSubstr("Could not establish a connection to the download site.")));
}

INSTANTIATE_TEST_SUITE_P(Requirements, RequirementsSkipped, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Update" : "Install";
                         });

// ---- The three states ----

struct StateCase {
    const char* what;
    std::function<void(RequirementsTest&, CInstallOmbraApp&)> prepare;
    unsigned title;
    unsigned subtitle;
    unsigned body; // 0: the body is not shown
    std::vector<int> shown;
    std::vector<int> hidden;
};

void PrintTo(const StateCase& c, std::ostream* out) {
    *out << c.what;
}

class RequirementsStates : public RequirementsTest,
                           public ::testing::WithParamInterface<StateCase> {
public:
    using RequirementsTest::FindPrograms;
    using RequirementsTest::m_store;
    using RequirementsTest::SetSiteUrl;
    std::unique_ptr<RefusingPort> m_refusing;
};

TEST_P(RequirementsStates, ShowTheirTextsAndWaysOut) {
    const StateCase& c = GetParam();
    c.prepare(*this, *m_app);
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
    ASSERT_TRUE(m_page->isVisible());
    EXPECT_EQ(Text(CPageRequirements::IDC_TITLE), resources::String(c.title));
    EXPECT_EQ(Text(CPageRequirements::IDC_SUBTITLE), resources::String(c.subtitle));
    if (c.body != 0) {
        EXPECT_EQ(Text(CPageRequirements::IDC_BODY), resources::String(c.body));
        EXPECT_TRUE(Shown(CPageRequirements::IDC_BODY));
    } else {
        EXPECT_FALSE(Shown(CPageRequirements::IDC_BODY));
    }
    for (int id : c.shown) {
        EXPECT_TRUE(Shown(id)) << id;
    }
    for (int id : c.hidden) {
        EXPECT_FALSE(Shown(id)) << id;
    }
    EXPECT_FALSE(Shown(CPageRequirements::IDC_PROGRAMS_LINK));
}

INSTANTIATE_TEST_SUITE_P(
    Requirements, RequirementsStates,
    ::testing::Values(
        StateCase{"Downgrade",
                  [](RequirementsTest&, CInstallOmbraApp& app) { app.m_bDowngrade = true; },
                  272,
                  271,
                  263,
                  {CPageRequirements::IDC_CLOSE, CPageRequirements::IDC_SUPPORT_LINK},
                  {ui::IDOK, ui::IDCANCEL, CPageRequirements::IDC_PROGRAM_LIST,
                   CPageRequirements::IDC_UNINSTALL}},
        StateCase{"NoInternet",
                  [](RequirementsTest& t, CInstallOmbraApp&) {
                      auto& test = static_cast<RequirementsStates&>(t);
                      test.m_refusing = std::make_unique<RefusingPort>();
                      test.SetSiteUrl(test.m_refusing->Url());
                  },
                  290,
                  285,
                  286,
                  {ui::IDOK, ui::IDCANCEL, CPageRequirements::IDC_SUPPORT_LINK},
                  {CPageRequirements::IDC_CLOSE, CPageRequirements::IDC_PROGRAM_LIST,
                   CPageRequirements::IDC_UNINSTALL, CPageRequirements::IDC_CONTINUE_ANYWAY}},
        StateCase{"Incompatible",
                  [](RequirementsTest& t, CInstallOmbraApp&) {
                      auto& test = static_cast<RequirementsStates&>(t);
                      WriteUninstallEntry(test.m_store, "CobaltAS", kCobalt);
                      test.FindPrograms();
                  },
                  1166,
                  274,
                  0,
                  {CPageRequirements::IDC_PROGRAM_LIST, CPageRequirements::IDC_UNINSTALL,
                   CPageRequirements::IDC_CONTINUE_ANYWAY, CPageRequirements::IDC_LIVE_CHAT},
                  {ui::IDOK, ui::IDCANCEL, CPageRequirements::IDC_CLOSE,
                   CPageRequirements::IDC_SUPPORT_LINK}}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.what; });

TEST_F(RequirementsTest, NoInternetIsShownOnceAndContinuePasses) {
    RefusingPort refusing;
    SetSiteUrl(refusing.Url());
    Open();
    EXPECT_THAT(Log(), HasSubstr("Could not establish a connection to the download site."));
    EXPECT_FALSE(m_app->m_bInternetAvailable);
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    ASSERT_TRUE(m_page->isVisible());
    QTest::mouseClick(m_page->GetDlgItem(ui::IDOK), Qt::LeftButton);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_WINNOW);
    EXPECT_FALSE(m_page->isVisible());
    EXPECT_TRUE(m_services->m_messages.empty());
}

TEST_F(RequirementsTest, DowngradeCloseEndsTheWizard) {
    m_app->m_bDowngrade = true;
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    QSignalSpy finished(m_dialog.get(), &QDialog::finished);
    QTest::mouseClick(m_page->GetDlgItem(CPageRequirements::IDC_CLOSE), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().front().toInt(), 0);
}

// ---- Uninstalling from the list ----

TEST_F(RequirementsTest, UninstallingOneOfTwoShowsThePageAgainWithTheOther) {
    WriteUninstallEntry(m_store, "ShieldwallAV", kShieldwall,
                        platform::QuoteArgument(Uninstaller().string()) + " --entry ShieldwallAV");
    WriteUninstallEntry(m_store, "CobaltAS", kCobalt,
                        platform::QuoteArgument(Uninstaller().string()) + " --entry CobaltAS");
    FindPrograms();
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    ASSERT_TRUE(m_page->isVisible());
    EXPECT_THAT(Listed(), ElementsAre(kCobalt, kShieldwall));
    Select(kShieldwall);

    UninstallWithPopup([&] {
        // A restart by the uninstaller would resume on the removal page.
        const auto command = RestartCommand();
        ASSERT_TRUE(command.has_value());
        EXPECT_THAT(*command, HasSubstr(" /Page 10 /R"));
        EXPECT_EQ(UninstallerExit(), 0);
    });

    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
    EXPECT_TRUE(m_page->isVisible());
    EXPECT_THAT(Listed(), ElementsAre(kCobalt));
    EXPECT_FALSE(RestartCommand().has_value());
    EXPECT_THAT(Log(), HasSubstr("Uninstalling program <Shieldwall Antivirus> with command <"));
    EXPECT_THAT(Log(), HasSubstr("Successfully launched uninstall command"));
}

TEST_F(RequirementsTest, ProgramWithoutUninstallCommandStaysListed) {
    WriteUninstallEntry(m_store, "CobaltAS", kCobalt);
    FindPrograms();
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    UninstallWithPopup([] {});
    EXPECT_TRUE(m_launcher->m_started.empty());
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
    EXPECT_THAT(Listed(), ElementsAre(kCobalt));
    EXPECT_THAT(Log(), HasSubstr("Uninstall command for program <Cobalt Anti-Spyware> is not "
                                 "available"));
}

TEST_F(RequirementsTest, UninstallerThatCannotStartIsLoggedAndTheRescanDecides) {
    WriteUninstallEntry(m_store, "CobaltAS", kCobalt, "/nonexistent/uninstall.bin --quiet");
    FindPrograms();
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    UninstallWithPopup([] {});
    EXPECT_THAT(Log(), HasSubstr("Failed to launch uninstall command with error <2>"));
    EXPECT_THAT(Listed(), ElementsAre(kCobalt));
}

// The command's words reach the uninstaller as they are: no shell runs, so
// none of the markers a shell would create appears.
struct WordsCase {
    const char* what;
    bool update;
    int nextPage;
};

void PrintTo(const WordsCase& c, std::ostream* out) {
    *out << c.what;
}

class RequirementsCommandWords : public RequirementsTest,
                                 public ::testing::WithParamInterface<WordsCase> {};

TEST_P(RequirementsCommandWords, ReachTheUninstallerWithoutAShell) {
    const WordsCase& c = GetParam();
    m_app->m_bUpdate = c.update;
    const fs::path marks = m_sandbox.Root() / "marks";
    fs::create_directories(marks);
    const fs::path record = marks / "arguments";
    const std::string quotedUninstaller = platform::QuoteArgument(Uninstaller().string());
    const std::string recordArgs = " --record " + platform::QuoteArgument(record.string());
    std::string name;
    if (std::string(c.what) == "UninstallEntry") {
        name = kCobalt;
        const std::string m = marks.string();
        WriteUninstallEntry(m_store, "CobaltAS", kCobalt,
                            quotedUninstaller + " --entry CobaltAS" + recordArgs + " ;touch " + m +
                                "/semicolon $(touch " + m + "/subst) `touch " + m +
                                "/backtick` | touch " + m + "/pipe && touch " + m + "/and > " + m +
                                "/redirect");
    } else {
        // The package database's commands start with the elevation command.
        name = kGrimGuard;
        ASSERT_TRUE(m_store.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                      platform::kElevationCommandValue,
                                      quotedUninstaller + recordArgs));
        WriteDpkgStatus(m_sandbox.SystemRoot(), "Package: grimguard\n"
                                                "Status: install ok installed\n"
                                                "Description: GrimGuard Internet Security\n");
    }
    FindPrograms();
    const std::string command = m_app->m_mapIncompatiblePrograms.at(name);
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    UninstallWithPopup([&] { EXPECT_EQ(UninstallerExit(), 0); });

    std::vector<std::string> words = platform::SplitCommandLine(command);
    // Started without a terminal, apt-get is told to assume yes.
    CVInstallHelper::AssumeYesForRemoval(words);
    ASSERT_FALSE(m_launcher->m_started.empty());
    EXPECT_EQ(m_launcher->m_started.back().program, Uninstaller());
    words.erase(words.begin());
    EXPECT_THAT(Lines(record), ElementsAreArray(words));
    for (const char* mark : {"semicolon", "subst", "backtick", "pipe", "and", "redirect"}) {
        EXPECT_FALSE(fs::exists(marks / mark)) << mark;
    }
    // Everything is gone: the wizard goes on with the next page, in an
    // install the removal page from its download state.
    EXPECT_TRUE(m_app->m_mapIncompatiblePrograms.empty());
    EXPECT_EQ(m_dialog->ActivePageId(), c.nextPage);
    if (!c.update) {
        auto* winnow = dynamic_cast<ui::CPageWinnow*>(m_dialog->GetPage(ui::IDD_WINNOW));
        ASSERT_NE(winnow, nullptr);
        EXPECT_EQ(winnow->PageState(), ui::CPageWinnow::kDownload);
    }
}

INSTANTIATE_TEST_SUITE_P(Requirements, RequirementsCommandWords,
                         ::testing::Values(WordsCase{"UninstallEntry", false, ui::IDD_WINNOW},
                                           WordsCase{"PackageDatabase", true, ui::IDD_PROGRESS}),
                         [](const ::testing::TestParamInfo<WordsCase>& info) {
                             return info.param.what;
                         });

// ---- Continuing anyway, and the demo ----

class RequirementsContinueAnyway : public RequirementsTest,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(RequirementsContinueAnyway, GoesToTheProgressPageOnlyOnYes) {
    const bool yes = GetParam();
    WriteUninstallEntry(m_store, "CobaltAS", kCobalt);
    FindPrograms();
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    m_services->m_bAnswerYes = yes;
    QTest::mouseClick(m_page->GetDlgItem(CPageRequirements::IDC_CONTINUE_ANYWAY), Qt::LeftButton);
    EXPECT_THAT(m_services->m_messages, ElementsAre(resources::String(1139)));
    EXPECT_EQ(m_dialog->ActivePageId(), yes ? ui::IDD_PROGRESS : ui::IDD_REQUIREMENTS);
}

INSTANTIATE_TEST_SUITE_P(Requirements, RequirementsContinueAnyway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Yes" : "No";
                         });

TEST_F(RequirementsTest, DemoFourAlwaysShowsAndContinueAsksFirst) {
    m_app->m_nDemo = 4;
    Open();
    m_dialog->ShowPage(ui::IDD_REQUIREMENTS);
    ASSERT_TRUE(m_page->isVisible());
    EXPECT_EQ(Text(CPageRequirements::IDC_BODY), CPageRequirements::kDemoBody);
    m_services->m_bAnswerYes = true;
    QTest::mouseClick(m_page->GetDlgItem(ui::IDOK), Qt::LeftButton);
    EXPECT_THAT(m_services->m_messages, ElementsAre(resources::String(1139)));
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_WINNOW);
}

} // namespace
} // namespace ombra::test
