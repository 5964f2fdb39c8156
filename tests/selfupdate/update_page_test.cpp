// The update prompt of a run as the product's updater, with the real
// settings store of the sandbox: what it records, how it answers, and how it
// gives way to an answer given by another instance.
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "tests/ui/UiFixture.h"
#include "ui/Hyperlink.h"
#include "ui/pages/PageUpdate.h"

#include <QAbstractEventDispatcher>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTimerEvent>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::Contains;

namespace ombra::test {
namespace {

using platform::Hive;
using ui::CPageUpdate;

constexpr int64_t kNow = 1'700'000'000;

class UpdatePageTest : public UiTest {
protected:
    void SetUp() override {
        m_fixedNow = kNow;
        m_app->m_bUpdate = true;
        m_app->m_nStartPage = 0;
    }

    // The wizard of an update run, on the prompt, as the program's main window.
    void Open() {
        m_dialog = MakeDialog();
        m_shell->m_pMainDialog = m_dialog.get();
        m_finished = std::make_unique<QSignalSpy>(m_dialog.get(), &QDialog::finished);
        m_page = dynamic_cast<CPageUpdate*>(m_dialog->GetPage(ui::IDD_UPDATE));
        ASSERT_NE(m_page, nullptr);
    }

    platform::ISettingsStore& Settings() const { return *m_app->Services().settings; }
    // Typed reads: a value of another type reads as missing.
    std::optional<uint32_t> PromptShown() const {
        return Settings().GetDword(Hive::User, m_app->ProgramKey(), "PromptShown");
    }
    std::optional<uint64_t> RemindTime() const {
        return Settings().GetQword(Hive::User, m_app->ProgramKey(), "RemindTime");
    }
    void SetPromptShown(uint32_t value) {
        ASSERT_TRUE(Settings().SetDword(Hive::User, m_app->ProgramKey(), "PromptShown", value));
    }
    void SetRemindTime(int64_t value) {
        ASSERT_TRUE(Settings().SetQword(Hive::User, m_app->ProgramKey(), "RemindTime",
                                        static_cast<uint64_t>(value)));
    }

    // The Qt id of the page's 15-second timer, when it runs.
    std::optional<int> PromptTimer() const {
        for (const auto& timer : QAbstractEventDispatcher::instance()->registeredTimers(m_page)) {
            if (timer.interval == 15000) {
                return timer.timerId;
            }
        }
        return std::nullopt;
    }
    // Delivers one expiry of that timer, as the event loop would.
    void Tick() {
        const auto id = PromptTimer();
        ASSERT_TRUE(id) << "the prompt timer does not run";
        QTimerEvent tick(*id);
        QCoreApplication::sendEvent(m_page, &tick);
    }

    std::optional<int> Result() const {
        if (m_finished->isEmpty()) {
            return std::nullopt;
        }
        return m_finished->at(0).at(0).toInt();
    }
    void Click(int id) { QTest::mouseClick(m_page->GetDlgItem(id), Qt::LeftButton); }

    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    std::unique_ptr<QSignalSpy> m_finished;
    CPageUpdate* m_page = nullptr;
};

TEST_F(UpdatePageTest, ShowingThePromptMarksItOpenAndWatchesForAnAnswer) {
    Open();
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_UPDATE);
    EXPECT_EQ(PromptShown(), 1u);
    EXPECT_TRUE(PromptTimer());
    EXPECT_TRUE(m_dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    EXPECT_EQ(m_page->windowTitle().toStdString(), "PageUpdate");
    EXPECT_EQ(m_page->GetDlgItemText(CPageUpdate::IDC_TITLE), "We've improved Ombra for you!");
    EXPECT_TRUE(m_page->GetDlgItem(CPageUpdate::IDC_TITLE)->font().bold());
    EXPECT_EQ(m_page->GetDlgItemText(CPageUpdate::IDC_EMPTY), "");
    EXPECT_EQ(m_page->GetDlgItemText(CPageUpdate::IDC_TEXT),
              "This is a free update.  Press \"Update Now\" to start.");
    EXPECT_EQ(m_page->GetDlgItemText(CPageUpdate::IDC_ASK_LATER), "Ask Me Later");
    EXPECT_EQ(m_page->GetDlgItemText(ui::IDOK), "Update Now");
    auto* banner = m_page->Item<QLabel>(CPageUpdate::IDC_BANNER);
    EXPECT_TRUE(banner->isVisibleTo(m_page));
    EXPECT_EQ(banner->pixmap().toImage(), ui::LoadPng(515).toImage());

    // The link opens the update notes exactly as the string gives them.
    Click(CPageUpdate::IDC_MORE_INFO_LINK);
    EXPECT_EQ(m_services->m_urls,
              std::vector<std::string>{resources::String(resources::IDS_UPDATE_INFO_URL)});
    EXPECT_FALSE(Result());
}

// The pixels of a picture that are clearly blue: neither the orange face of
// a skinned button nor its white label has any.
int BluePixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            count += colour.blue() > colour.red() + 60 ? 1 : 0;
        }
    }
    return count;
}

TEST_F(UpdatePageTest, UpdateNowCarriesTheShieldOnlyWhenItWillAskForRights) {
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        m_system->m_bElevated = elevated;
        Open();
        m_dialog->show();
        auto* button = m_page->Item<QPushButton>(ui::IDOK);
        EXPECT_EQ(button->icon().isNull(), elevated);
        // Drawn on the button's face, not only handed to it.
        const QImage face = button->grab().toImage();
        if (elevated) {
            EXPECT_EQ(BluePixels(face), 0);
        } else {
            EXPECT_GT(BluePixels(face.copy(0, 0, face.width() / 2, face.height())), 20);
        }
        m_dialog->hide();
    }
}

TEST_F(UpdatePageTest, ActivationOnAShownWizardKeepsItShownAndOnTop) {
    m_app->m_nStartPage = 2;
    Open();
    m_dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_dialog.get()));
    ASSERT_EQ(m_dialog->ActivePageId(), ui::IDD_LICENSE);

    m_dialog->ShowPage(ui::IDD_UPDATE);
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_TRUE(m_dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_NE(m_dialog->windowHandle(), nullptr);
    EXPECT_TRUE(m_dialog->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(Result());
}

TEST_F(UpdatePageTest, AskMeLaterSnoozesAndEnds) {
    struct Case {
        int demo;
        int64_t ahead;
    };
    for (const Case c : {Case{0, 86'400}, Case{5, 300}}) {
        SCOPED_TRACE(c.demo);
        Settings().DeleteValue(Hive::User, m_app->ProgramKey(), "RemindTime");
        m_app->m_nDemo = c.demo;
        m_app->m_bUpdate = true;
        Open();
        Click(CPageUpdate::IDC_ASK_LATER);
        EXPECT_EQ(RemindTime(), static_cast<uint64_t>(kNow + c.ahead));
        EXPECT_EQ(PromptShown(), 3u);
        EXPECT_EQ(Result(), ui::IDCANCEL);
        EXPECT_FALSE(m_app->m_bUpdate);
        EXPECT_FALSE(PromptTimer());
        EXPECT_TRUE(m_services->m_messages.empty());
    }
}

TEST_F(UpdatePageTest, AskMeLaterAfterAnAnswerElsewhereWritesNothingButEnds) {
    Open();
    SetPromptShown(3);
    Click(CPageUpdate::IDC_ASK_LATER);
    EXPECT_FALSE(RemindTime());
    EXPECT_EQ(PromptShown(), 3u);
    EXPECT_EQ(Result(), ui::IDCANCEL);
    EXPECT_TRUE(m_app->m_bUpdate);
}

TEST(UpdateReminder, IntervalIsReadAsUnsignedMinutesAndZeroIsRefused) {
    struct Case {
        const char* text;
        int demo;
        std::optional<unsigned> minutes;
    };
    const Case cases[] = {
        {"1440", 0, 1440u},     {"1440", 5, 5u},       {" 30 minutes", 0, 30u},
        {"0", 0, std::nullopt}, {"", 0, std::nullopt}, {"soon", 0, std::nullopt},
        {"soon", 5, 5u},        {"1440", 1, 1440u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPageUpdate::ReminderMinutes(c.text, c.demo), c.minutes)
            << '"' << c.text << "\" demo " << c.demo;
    }
}

TEST_F(UpdatePageTest, UpdateNowElevatedClearsTheReminderAndShowsTheLicence) {
    // A reminder that has run out: the prompt shows, and answering removes it.
    SetRemindTime(kNow - 60);
    Open();
    ASSERT_EQ(PromptShown(), 1u);
    QTest::keyClick(m_dialog.get(), Qt::Key_Return);
    EXPECT_FALSE(RemindTime());
    EXPECT_EQ(PromptShown(), 3u);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_LICENSE);
    EXPECT_FALSE(Result());
    EXPECT_TRUE(m_launcher->m_started.empty());
    EXPECT_FALSE(PromptTimer());
}

TEST_F(UpdatePageTest, UpdateNowAfterAnAnswerElsewhereOnlyEnds) {
    SetRemindTime(kNow - 60);
    Open();
    SetPromptShown(3);
    Click(ui::IDOK);
    EXPECT_EQ(Result(), ui::IDCANCEL);
    EXPECT_EQ(RemindTime(), static_cast<uint64_t>(kNow - 60));
    EXPECT_NE(m_dialog->ActivePageId(), ui::IDD_LICENSE);
    EXPECT_TRUE(m_launcher->m_started.empty());
}

TEST_F(UpdatePageTest, UpdateNowWithoutRightsAsksForThemAndStaysInThisWizard) {
    // Refused first: rights once obtained stay with the run.
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        m_bGrantRights = granted;
        m_nRightsAsked = 0;
        m_system->m_bElevated = false;
        m_shell->m_endResults.clear();
        Open();
        Click(ui::IDOK);

        // Asked once; nothing is relaunched either way.
        EXPECT_EQ(m_nRightsAsked, 1);
        EXPECT_EQ(PromptShown(), 3u);
        EXPECT_TRUE(m_launcher->m_started.empty());
        if (granted) {
            // The helper brings the rights; the same wizard goes on.
            EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_LICENSE);
            EXPECT_FALSE(Result());
        } else {
            EXPECT_EQ(Result(), ui::IDCANCEL);
            EXPECT_EQ(m_app->ExitCode(), CInstallOmbraApp::kQuietFailed);
        }
    }
}

TEST_F(UpdatePageTest, TimerEndsTheWizardOnceAnotherInstanceAnswered) {
    Open();
    Tick();
    EXPECT_FALSE(Result()) << "the prompt is still open";

    SetPromptShown(3);
    Tick();
    EXPECT_EQ(Result(), ui::IDCANCEL);
    EXPECT_FALSE(RemindTime());
}

TEST_F(UpdatePageTest, EscapeEndsWithoutAQuestionAndWritesNothing) {
    Open();
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    EXPECT_EQ(Result(), ui::IDCANCEL);
    EXPECT_TRUE(m_services->m_messages.empty());
    EXPECT_EQ(PromptShown(), 1u);
    EXPECT_FALSE(RemindTime());
}

TEST_F(UpdatePageTest, SnoozedMeanwhileTheProgramQuitsOnActivation) {
    // Another instance snoozed the prompt after this run's start-up check.
    SetRemindTime(kNow + 60);
    auto dialog = std::make_unique<ui::CInstallOmbraDlg>(*m_app, m_services);
    m_shell->m_pMainDialog = dialog.get();
    // Only a guard against a wizard that never ends: the quit must come first.
    QTimer::singleShot(std::chrono::seconds(20), dialog.get(), [&] { dialog->EndDialog(4242); });

    EXPECT_EQ(dialog->DoModal(), 0);
    EXPECT_FALSE(PromptShown());
}

} // namespace
} // namespace ombra::test
