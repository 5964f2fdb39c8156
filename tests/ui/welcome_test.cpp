// The welcome page: the folder line, its checks, and moving on.
#include "resources/StringTable.h"
#include "tests/ui/UiFixture.h"
#include "ui/Hyperlink.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageLicense.h"
#include "ui/pages/PageWelcome.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace ombra::test {
namespace {

using ui::CPageWelcome;

// m_app, m_services, m_drives, m_system and m_sandbox used below come from UiTest; m_services
// records the messages, icons and chooser calls the page makes.
class WelcomeTest : public UiTest {
protected:
    // Each case starts from start page 0 unless it sets another value itself, as the old-system
    // test does.
    void SetUp() override { m_app->m_nStartPage = 0; }

    // Builds a fresh dialog from the current run state and points m_page at its welcome page.
    // Calling it again destroys the previous dialog, so m_page is stale after each call. Tests
    // change m_app fields before calling it, since what the page shows follows those fields when
    // it is built.
    void Open() {
        m_dialog = MakeDialog();
        m_page = static_cast<CPageWelcome*>(m_dialog->GetPage(ui::IDD_WELCOME));
        ASSERT_NE(m_page, nullptr);
        ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_WELCOME);
    }
    std::string Folder() const { return m_page->GetDlgItemText(CPageWelcome::IDC_FOLDER); }
    // isVisibleTo the page rather than isVisible, so the answer does not depend on the dialog
    // being on screen.
    bool Shown(int id) const { return m_page->GetDlgItem(id)->isVisibleTo(m_page); }
    // Sends the control id to the page as a command, the way the page handles a click on that
    // control.
    void Command(int id) { m_page->SendCommand(id); }

    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    CPageWelcome* m_page = nullptr;
};

// First the default folder, where only the change link shows, then a folder of the user's, where
// the edit and the reset button show instead; the choose button and the picture show in both.
TEST_F(WelcomeTest, DefaultFolderShowsOnlyTheLinkAndCustomFolderTheEditAndReset) {
    struct Case {
        bool custom;
        bool edit, reset, link;
    };
    for (const Case c : {Case{false, false, false, true}, Case{true, true, true, false}}) {
        // A new dialog per case, since the visibility follows m_strInstallPath as it is when the
        // page is built.
        m_app->m_strInstallPath =
            c.custom ? (m_sandbox.Home() / "Programs").string() : m_app->m_strDefaultInstallPath;
        Open();
        EXPECT_EQ(Shown(CPageWelcome::IDC_FOLDER), c.edit);
        EXPECT_EQ(Shown(CPageWelcome::IDC_RESET_BUTTON), c.reset);
        EXPECT_EQ(Shown(CPageWelcome::IDC_CHANGE_LINK), c.link);
        EXPECT_TRUE(Shown(CPageWelcome::IDC_CHOOSE_BUTTON));
        EXPECT_TRUE(Shown(CPageWelcome::IDC_PICTURE));
        EXPECT_EQ(Folder(), m_app->m_strInstallPath);
        EXPECT_EQ(m_page->GetDlgItemText(CPageWelcome::IDC_SUBTITLE), " ");
        EXPECT_EQ(m_page->windowTitle().toStdString(), "PageWelcome");
        EXPECT_TRUE(m_page->GetDlgItem(CPageWelcome::IDC_TITLE)->font().bold());
    }
}

TEST_F(WelcomeTest, AChosenFolderGetsTheProductFolderAppended) {
    Open();
    const fs::path chosen = m_sandbox.Home() / "Applications";
    // m_folders queues the answers the fake chooser gives, one per opening, while the title and
    // start folder of each opening are recorded.
    m_services->m_folders.push_back(chosen.string());
    Command(CPageWelcome::IDC_CHANGE_LINK);

    EXPECT_THAT(m_services->m_chooserTitles,
                ElementsAre("Select a folder where Ombra will be installed."));
    EXPECT_THAT(m_services->m_chooserStarts, ElementsAre(m_app->m_strDefaultInstallPath));
    // The product folder name is appended to the chosen folder, and the edit then replaces the
    // change link.
    EXPECT_EQ(Folder(), (chosen / "Ombra").string());
    EXPECT_TRUE(Shown(CPageWelcome::IDC_FOLDER));
    EXPECT_TRUE(Shown(CPageWelcome::IDC_RESET_BUTTON));
    EXPECT_FALSE(Shown(CPageWelcome::IDC_CHANGE_LINK));
    EXPECT_TRUE(m_services->m_messages.empty());
    // The run state takes the folder only once it has been checked.
    EXPECT_EQ(m_app->m_strInstallPath, m_app->m_strDefaultInstallPath);

    // The root of the file system gives /Ombra.
    m_services->m_folders.push_back("/");
    // The choose button opens the same chooser as the change link; choosing the root gives no
    // doubled separator.
    Command(CPageWelcome::IDC_CHOOSE_BUTTON);
    EXPECT_EQ(Folder(), "/Ombra");

    // Reset restores the default and hides itself.
    Command(CPageWelcome::IDC_RESET_BUTTON);
    EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath);
    EXPECT_FALSE(Shown(CPageWelcome::IDC_RESET_BUTTON));
}

TEST_F(WelcomeTest, ChoosingTheFolderShownLeavesItButShowsTheEdit) {
    Open();
    // The chooser answers with the folder already shown: nothing is appended, the edit still
    // replaces the link, and reset stays hidden because the text is still the default.
    m_services->m_folders.push_back(m_app->m_strDefaultInstallPath);
    Command(CPageWelcome::IDC_CHANGE_LINK);
    EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath);
    EXPECT_TRUE(Shown(CPageWelcome::IDC_FOLDER));
    EXPECT_FALSE(Shown(CPageWelcome::IDC_CHANGE_LINK));
    EXPECT_FALSE(Shown(CPageWelcome::IDC_RESET_BUTTON));
}

TEST_F(WelcomeTest, ForbiddenFoldersAreRefusedAndTheChooserReopens) {
    // The forbidden folders come from the services' own folder provider, so the cases follow
    // whatever paths the sandbox gives it.
    const platform::IFolders& folders = *m_app->Services().folders;
    const fs::path linkToSystem = m_sandbox.Home() / "system-link";
    fs::create_directories(folders.SystemFolder());
    fs::create_directories(m_sandbox.Home());
    // A symlink from home into the system folder checks that refusal looks through links rather
    // than only at the path's text.
    fs::create_directory_symlink(folders.SystemFolder(), linkToSystem);

    struct Case {
        fs::path chosen;
        platform::DriveType drive;
        const char* what;
    };
    const Case cases[] = {
        {folders.ProgramFiles(), platform::DriveType::Fixed, "program folder itself"},
        {folders.ProgramFiles() / "vendor", platform::DriveType::Fixed, "inside program folder"},
        {folders.SystemFolder() / "local", platform::DriveType::Fixed, "system folder"},
        {folders.CommonAppData(), platform::DriveType::Fixed, "shared data folder"},
        {linkToSystem, platform::DriveType::Fixed, "a link into the system folder"},
        {m_sandbox.Home() / "stick", platform::DriveType::Removable, "removable media"},
        {m_sandbox.Home() / "share", platform::DriveType::Remote, "network share"},
        {m_sandbox.Home() / "ram", platform::DriveType::RamDisk, "memory file system"},
    };
    for (const Case& c : cases) {
        Open();
        // The fake drive reports this type for the chosen folder, which is what makes the
        // removable, remote and memory cases refusable.
        m_drives->m_type = c.drive;
        m_services->m_messages.clear();
        m_services->m_chooserTitles.clear();
        // The first chooser answer is refused; the chooser then reopens and the second answer,
        // none, stands for cancelling it.
        m_services->m_folders = {c.chosen.string(), std::nullopt};
        Command(CPageWelcome::IDC_CHANGE_LINK);

        // The refusal names the folder with the product folder appended and normalised, e.g. the
        // stick case ends in stick/Ombra.
        const std::string refused = (c.chosen / "Ombra").lexically_normal().string();
        EXPECT_THAT(m_services->m_messages, ElementsAre(refused + " contains an incorrect path."))
            << c.what;
        EXPECT_EQ(m_services->m_icons.back(), ui::MessageBoxIcon::Warning);
        // Two titles mean the chooser opened exactly twice: once for the refused folder and once
        // more after the warning.
        EXPECT_EQ(m_services->m_chooserTitles.size(), 2u) << c.what;
        EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath) << c.what;
        // The chooser was cancelled the second time: the line stays as it was.
        EXPECT_TRUE(Shown(CPageWelcome::IDC_CHANGE_LINK)) << c.what;
    }
}

// A folder below base that is exactly characters long (in UTF-16 units),
// made of the letter in names short enough for the file system.
std::string FolderOfLength(const fs::path& base, int characters, const QString& letter) {
    // Lengths are QString sizes, that is UTF-16 code units, so a four-byte letter counts as two.
    QString path = QString::fromStdString(base.string());
    int inName = 0;
    while (path.size() < characters) {
        // A separator opens the first name and follows every 39 letters, so each name holds at
        // most 39 letters, 156 bytes even for four-byte letters.
        if (inName == 0 || inName == 40) {
            path += '/';
            inName = 0;
        } else {
            // When fewer units remain than the letter needs, as with one unit left for a two-unit
            // letter, an x fills the gap so the total comes out exact.
            path += characters - path.size() >= letter.size() ? letter : QString("x");
        }
        ++inName;
    }
    // Fails when base is already longer than the length asked for, since the loop then adds
    // nothing.
    EXPECT_EQ(path.size(), characters);
    return path.toStdString();
}

const QString kAccented = QString::fromUtf8("\u00e9");   // two bytes in UTF-8
const QString kIdeograph = QString::fromUtf8("\u6587");  // three bytes
const QString kShield = QString::fromUtf8("\U0001f6e1"); // four bytes, two UTF-16 units

TEST_F(WelcomeTest, TheFolderLimitCountsCharactersNotBytes) {
    struct Case {
        int characters;
        QString letter;
        bool accepted;
    };
    // 260 units is the limit whatever the byte count: a 260-unit path mostly of ideographs is
    // accepted though it takes far more than 260 bytes, and 261 units are refused even of plain
    // letters.
    const Case cases[] = {
        {200, kAccented, true}, {260, kIdeograph, true}, {261, kIdeograph, false},
        {261, "a", false},      {260, kShield, true},    {261, kShield, false},
    };
    // One dialog serves every case: each case types its own folder into the edit and validates it.
    Open();
    for (const Case& c : cases) {
        const std::string folder = FolderOfLength(m_sandbox.Home(), c.characters, c.letter);
        const std::string what = std::to_string(c.characters) + " characters of " +
                                 c.letter.toStdString() + ", " + std::to_string(folder.size()) +
                                 " bytes";
        m_services->m_messages.clear();
        m_page->SetDlgItemText(CPageWelcome::IDC_FOLDER, folder);
        EXPECT_EQ(m_page->ValidateInstallFolderText(), c.accepted) << what;
        // Acceptance creates the folder and stores it in the run state; refusal shows one message,
        // creates nothing and leaves the typed text in the edit.
        if (c.accepted) {
            EXPECT_TRUE(m_services->m_messages.empty()) << what;
            EXPECT_TRUE(fs::is_directory(folder)) << what;
            EXPECT_EQ(m_app->m_strInstallPath, folder) << what;
        } else {
            EXPECT_THAT(m_services->m_messages, ElementsAre("Encountered an improper argument."))
                << what;
            EXPECT_FALSE(fs::exists(folder)) << what;
            EXPECT_EQ(Folder(), folder) << what;
        }
    }
}

TEST_F(WelcomeTest, AChosenFolderLeavesRoomForTheProductFolderInCharacters) {
    // The chosen folder, "/Ombra" and a terminator fit in 260 characters.
    struct Case {
        int characters;
        QString letter;
        bool accepted;
    };
    // The chosen folder may take at most 260 - 6 - 1 = 253 units: 253 plus /Ombra plus the
    // terminator is 260, while 254 makes 261.
    const Case cases[] = {
        {253, kIdeograph, true},
        {254, kIdeograph, false},
        {254, "x", false},
    };
    for (const Case& c : cases) {
        Open();
        const std::string chosen = FolderOfLength(m_sandbox.Home(), c.characters, c.letter);
        // A too-long first answer is refused and the second, none, cancels the reopened chooser.
        m_services->m_folders = {chosen, std::nullopt};
        Command(CPageWelcome::IDC_CHANGE_LINK);
        const std::string what =
            std::to_string(c.characters) + " characters of " + c.letter.toStdString();
        if (c.accepted) {
            EXPECT_TRUE(m_services->m_messages.empty()) << what;
            EXPECT_EQ(Folder(), chosen + "/Ombra") << what;
        } else {
            // Unlike the forbidden folders, the message here names the chosen folder without the
            // product folder appended.
            EXPECT_THAT(m_services->m_messages,
                        ElementsAre(chosen + " contains an incorrect path."))
                << what;
            // After the cancel the edit holds the default folder.
            EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath) << what;
        }
        m_services->m_messages.clear();
    }
}

TEST_F(WelcomeTest, AgreeChecksTheFolderAndMovesToTheRequirementsPage) {
    const fs::path folder = m_sandbox.Home() / "Apps/Ombra";
    m_app->m_strInstallPath = folder.string();
    Open();
    // A click on Agree validates the folder, creates it along with its missing parent, and only
    // then moves to the requirements page.
    QTest::mouseClick(m_page->GetDlgItem(ui::IDOK), Qt::LeftButton);
    EXPECT_TRUE(m_services->m_messages.empty());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(m_app->m_strInstallPath, folder.string());
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
}

TEST_F(WelcomeTest, TooLittleSpaceReportsDiskFullAndResetsToTheDefault) {
    const fs::path folder = m_sandbox.Home() / "Small";
    m_app->m_strInstallPath = folder.string();
    // One byte short of the required room.
    m_drives->m_free = CPageWelcome::kRequiredSpace - 1;
    Open();
    m_page->OnOK();
    EXPECT_THAT(m_services->m_messages,
                ElementsAre("Disk full while accessing " + folder.string() + "."));
    // The edit returns to the default and reset hides, but m_strInstallPath keeps the folder set
    // before Open, since no validation accepted a new one.
    EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath);
    EXPECT_FALSE(Shown(CPageWelcome::IDC_RESET_BUTTON));
    EXPECT_EQ(m_app->m_strInstallPath, folder.string());
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_WELCOME);
    // Space is checked before the folder is made, so a refusal leaves nothing behind.
    EXPECT_FALSE(fs::exists(folder));

    // Exactly the required room is enough.
    m_drives->m_free = CPageWelcome::kRequiredSpace;
    // Free space equal to kRequiredSpace passes, so the check is free greater than or equal to
    // required.
    m_services->m_messages.clear();
    m_page->SetDlgItemText(CPageWelcome::IDC_FOLDER, folder.string());
    EXPECT_TRUE(m_page->ValidateInstallFolderText());
    EXPECT_TRUE(m_services->m_messages.empty());
}

TEST_F(WelcomeTest, FolderProblemsStopValidationAsTheirKindSays) {
    Open();
    const fs::path file = m_sandbox.Home() / "a-file";
    WriteFile(file, "x");
    struct Case {
        std::string folder;
        std::optional<uint64_t> free;
        std::vector<std::string> messages;
        bool reset;
        const char* what;
    };
    const std::string below = (file / "Ombra").string();
    // 301 characters, past the 260-unit limit.
    const std::string longName = "/" + std::string(300, 'y');
    // Each case gives the typed folder, the free space the fake drive reports (none when it cannot
    // be asked), the messages expected and whether the edit returns to the default. Only a folder
    // that cannot be created resets the edit; unknown space and an empty folder fail without any
    // message.
    const Case cases[] = {
        {below, uint64_t{1} << 40, {"Access to " + below + " was denied."}, true, "cannot create"},
        {(m_sandbox.Home() / "x").string(), std::nullopt, {}, false, "space cannot be asked"},
        {longName, uint64_t{1} << 40, {"Encountered an improper argument."}, false, "too long"},
        {"", uint64_t{1} << 40, {}, false, "empty"},
    };
    for (const Case& c : cases) {
        m_services->m_messages.clear();
        m_drives->m_free = c.free;
        m_page->SetDlgItemText(CPageWelcome::IDC_FOLDER, c.folder);
        EXPECT_FALSE(m_page->ValidateInstallFolderText()) << c.what;
        EXPECT_EQ(m_services->m_messages, c.messages) << c.what;
        EXPECT_EQ(Folder(), c.reset ? m_app->m_strDefaultInstallPath : c.folder) << c.what;
        // A failed validation never changes the run state.
        EXPECT_EQ(m_app->m_strInstallPath, m_app->m_strDefaultInstallPath) << c.what;
    }
}

// A folder given relative to the current folder (with /I, or typed) is
// refused like any incorrect path, and nothing is made below the current
// folder.
class WelcomeMendsTest : public WelcomeTest {};

TEST_F(WelcomeMendsTest, ARelativeInstallFolderIsRefused) {
    Open();
    // Plain names and ./ and ../ forms are all relative; ample free space rules out a disk-full
    // refusal.
    for (const std::string folder : {"Ombra", "./opt/Ombra", "../Ombra"}) {
        SCOPED_TRACE(folder);
        m_services->m_messages.clear();
        m_drives->m_free = uint64_t{1} << 40;
        m_page->SetDlgItemText(CPageWelcome::IDC_FOLDER, folder);
        EXPECT_FALSE(m_page->ValidateInstallFolderText());
        EXPECT_THAT(m_services->m_messages, ElementsAre(folder + " contains an incorrect path."));
        EXPECT_EQ(Folder(), m_app->m_strDefaultInstallPath);
        EXPECT_EQ(m_app->m_strInstallPath, m_app->m_strDefaultInstallPath);
        EXPECT_FALSE(fs::exists(fs::current_path() / folder));
    }
}

TEST_F(WelcomeTest, TheLicenceLinkOpensTheLicenceOnlyWithAValidFolder) {
    m_app->m_strInstallPath = (m_sandbox.Home() / "Full").string();
    // With 1024 bytes free the folder fails validation, so the licence link shows one message and
    // stays on the welcome page; with ample space and a new folder it moves to the licence page,
    // so the link validates before moving on.
    m_drives->m_free = 1024;
    Open();
    Command(CPageWelcome::IDC_LICENSE_LINK);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_WELCOME);
    EXPECT_EQ(m_services->m_messages.size(), 1u);

    m_drives->m_free = uint64_t{1} << 40;
    m_page->SetDlgItemText(CPageWelcome::IDC_FOLDER, (m_sandbox.Home() / "Roomy").string());
    Command(CPageWelcome::IDC_LICENSE_LINK);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_LICENSE);
}

TEST_F(WelcomeTest, AnOldSystemLeadsToTheErrorPageWithItsMessage) {
    // The fake system reports this flag false, which sends Agree to the error page instead of the
    // requirements page.
    m_system->m_bXPSP3 = false;
    m_app->m_strInstallPath = (m_sandbox.Home() / "Ombra").string();
    m_app->m_nStartPage = 1;
    for (const bool update : {false, true}) {
        m_app->m_bUpdate = update;
        Open();
        m_page->OnOK();
        ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_ERROR);
        auto* error = static_cast<ui::CPageError*>(m_dialog->GetPage(ui::IDD_ERROR));
        // The error detail is string 321 for an update and 320 otherwise, with the table's CRLF
        // line ends turned into LF.
        QString expected = QString::fromStdString(resources::String(update ? 321 : 320));
        expected.replace("\r\n", "\n");
        EXPECT_EQ(error->Detail(), expected.toStdString());
        EXPECT_TRUE(error->isVisibleTo(m_dialog.get()));
    }
}

TEST_F(WelcomeTest, EnterPressesAgreeWhilePagesOfTheSameDialogHaveDefaultsOfTheirOwn) {
    m_app->m_strInstallPath = (m_sandbox.Home() / "Ombra").string();
    Open();
    // qobject_cast gives null if the control is not a push button, which the next assertion
    // catches.
    auto* agree = qobject_cast<QPushButton*>(m_page->GetDlgItem(ui::IDOK));
    ASSERT_NE(agree, nullptr);
    EXPECT_TRUE(agree->isDefault());
    EXPECT_EQ(agree->text().toStdString(), "Agree and Continue \u00bb");
    // The dialog is shown so that the Return key reaches its default button.
    m_dialog->show();
    QTest::keyClick(m_dialog.get(), Qt::Key_Return);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
}

// Tab reaches every control of the page in reading order, wherever it
// starts, and each shows that it has the focus.
TEST_F(WelcomeMendsTest, TabReachesEveryControlInReadingOrderEachWithAFocusMark) {
    for (const bool customFolder : {false, true}) {
        SCOPED_TRACE(customFolder ? "a folder of the user's" : "the default folder");
        m_app->m_strInstallPath =
            customFolder ? (m_sandbox.Home() / "Ombra").string() : m_app->m_strDefaultInstallPath;
        Open();
        m_dialog->show();
        m_dialog->activateWindow();
        // Tab moves focus only within the active window, so the test waits for the dialog to
        // become active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_dialog.get()));
        // The last control of the round depends on the folder: reset for a folder of the user's,
        // the change link for the default.
        const std::vector<int> reading =
            customFolder
                ? std::vector<int>{CPageWelcome::IDC_LICENSE_LINK, ui::IDOK,
                                   CPageWelcome::IDC_CHOOSE_BUTTON, CPageWelcome::IDC_RESET_BUTTON}
                : std::vector<int>{CPageWelcome::IDC_LICENSE_LINK, ui::IDOK,
                                   CPageWelcome::IDC_CHOOSE_BUTTON, CPageWelcome::IDC_CHANGE_LINK};
        // The focus starts on Agree; one round of Tab comes back to it.
        ASSERT_EQ(QApplication::focusWidget(), m_page->GetDlgItem(ui::IDOK));
        std::vector<int> round;
        // At most 12 presses, so a cycle that never returns to Agree ends the loop instead of
        // hanging.
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            // Each control carries its id in the ombraControlId property; a widget without one
            // reads as 0.
            round.push_back(focused->property("ombraControlId").toInt());
            if (focused == m_page->GetDlgItem(ui::IDOK)) {
                break;
            }
        }
        ASSERT_FALSE(round.empty());
        ASSERT_EQ(round.back(), ui::IDOK) << "Tab never came back to Agree";
        // In reading order, starting from the licence link.
        std::rotate(round.begin(), std::find(round.begin(), round.end(), reading.front()),
                    round.end());
        // The round ends on Agree; rotating it to start at the licence link turns, for example,
        // choose, change, link, Agree into link, Agree, choose, change. If the link never took
        // focus, rotate leaves the round as it is and the comparison fails.
        EXPECT_EQ(round, reading);

        for (int id : reading) {
            SCOPED_TRACE(id);
            QWidget* control = m_page->GetDlgItem(id);
            // A grab with the control focused must differ from one taken after focus moves away,
            // to Agree or, for Agree itself, to the licence link.
            control->setFocus(Qt::TabFocusReason);
            const QImage focused = control->grab().toImage();
            m_page->GetDlgItem(id == ui::IDOK ? reading.front() : ui::IDOK)
                ->setFocus(Qt::TabFocusReason);
            EXPECT_NE(control->grab().toImage(), focused) << "no focus mark";
        }
        // Destroys the shown dialog before the next case opens its own.
        m_dialog.reset();
    }
}

} // namespace
} // namespace ombra::test
