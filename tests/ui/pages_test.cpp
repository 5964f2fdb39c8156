// The error page, the licence page and the two popups.
#include "resources/StringTable.h"
#include "tests/ui/UiFixture.h"
#include "ui/Hyperlink.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageLicense.h"
#include "ui/pages/PopupContinue.h"
#include "ui/pages/PopupSentryNet.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

using ui::CPageError;

class ErrorPageTest : public UiTest {
protected:
    void Open() {
        // Start number 7 maps to the error page, as the start-page table shows.
        m_app->m_nStartPage = 7;
        m_dialog = MakeDialog();
        // GetPage returns the base page type; the error page's own accessors need this cast.
        m_page = static_cast<CPageError*>(m_dialog->GetPage(ui::IDD_ERROR));
        ASSERT_NE(m_page, nullptr);
    }
    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    CPageError* m_page = nullptr;
};

TEST_F(ErrorPageTest, CloseGoesToRestartFinishOrTheEnd) {
    struct Case {
        int restartReason;
        bool installed;
        int next; // 0: the wizard ends with 0
    };
    // Any nonzero restart reason leads to the restart page whether or not the product is
    // installed. Reason 0 leads to the finish page if installed, and otherwise ends the wizard
    // with 0.
    const Case cases[] = {
        {1, false, ui::IDD_RESTART},
        {2, true, ui::IDD_RESTART},
        {0, true, ui::IDD_FINISH},
        {0, false, 0},
    };
    for (const Case& c : cases) {
        m_app->m_nRestartReason = c.restartReason;
        m_app->m_bProductInstalled = c.installed;
        // A fresh dialog is built for each case after the run state is set, replacing the previous
        // one.
        Open();
        // The spy is attached after Open, so it counts only this case's finish.
        QSignalSpy finished(m_dialog.get(), &QDialog::finished);
        QTest::mouseClick(m_page->GetDlgItem(ui::IDOK), Qt::LeftButton);
        if (c.next == 0) {
            ASSERT_EQ(finished.count(), 1);
            EXPECT_EQ(finished[0][0].toInt(), 0);
        } else {
            EXPECT_EQ(finished.count(), 0);
            EXPECT_EQ(m_dialog->ActivePageId(), c.next);
        }
    }
}

TEST_F(ErrorPageTest, EscapeAsksFirstAndYesClosesLikeClose) {
    m_app->m_bProductInstalled = true;
    Open();
    m_dialog->show();
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    // The first Escape, made before Yes is set, asks its question and leaves the error page in
    // place.
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_ERROR);
    ASSERT_EQ(m_services->m_messages.size(), 1u);
    m_services->m_bAnswerYes = true;
    QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
    // With Yes, Escape does what Close does. The product is installed and the restart reason is 0,
    // so the wizard moves to the finish page.
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_FINISH);
}

TEST_F(ErrorPageTest, AnEmptyDetailShowsThePlaceholderText) {
    Open();
    EXPECT_EQ(m_page->Detail(), "This is the error message display area.");

    // A detail given with CRLF line ends is shown with LF only.
    m_page->SetDetail("Your installation failed during installer download.\r\nPlease try again.");
    m_dialog->ShowPage(ui::IDD_WELCOME);
    // Leaving the page and coming back is what shows the new detail.
    m_dialog->ShowPage(ui::IDD_ERROR);
    EXPECT_EQ(m_page->Detail(),
              "Your installation failed during installer download.\nPlease try again.");
}

TEST_F(ErrorPageTest, ItsControlsAndTheSupportLink) {
    Open();
    EXPECT_EQ(m_page->windowTitle().toStdString(), "PageError");
    EXPECT_EQ(m_page->GetDlgItemText(CPageError::IDC_TITLE),
              "We're sorry, but there is a problem...");
    // The unused item exists but is hidden within the page.
    EXPECT_FALSE(m_page->GetDlgItem(CPageError::IDC_UNUSED)->isVisibleTo(m_page));
    EXPECT_TRUE(m_page->m_editDetail->isReadOnly());
    auto* link = static_cast<ui::CHyperlink*>(m_page->GetDlgItem(CPageError::IDC_SUPPORT_LINK));
    // The link's address is the same string table entry that the test reads.
    EXPECT_EQ(link->URL(), resources::String(265));
    EXPECT_FALSE(
        static_cast<QLabel*>(m_page->GetDlgItem(CPageError::IDC_PICTURE))->pixmap().isNull());
}

// How much white label ink lies in area of a picture of a skinned button:
// each pixel counts by how far it has moved from the face colour of its row
// (the face's gradient runs top to bottom) towards white.
double LabelInk(const QImage& image, const QRect& area) {
    double ink = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // The row's leftmost pixel is taken as the face colour, so the area must begin on bare
        // face with no label on it.
        const int face = image.pixelColor(area.left(), y).blue();
        for (int x = area.left(); x <= area.right(); ++x) {
            const int blue = image.pixelColor(x, y).blue();
            // Example: with a face blue of 100, a pixel blue of 200 adds 100/155, about 0.65, and
            // white adds 1. Pixels darker than the face add 0 because of the clamp.
            ink += std::clamp(static_cast<double>(blue - face) / (255 - face), 0.0, 1.0);
        }
    }
    return ink;
}

// The ink of text drawn white on black in a font.
double TextInk(const QString& text, const QFont& font, const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    // On black the face blue is 0, so each pixel adds its blue value divided by 255.
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
    painter.end();
    return LabelInk(image, image.rect());
}

TEST_F(ErrorPageTest, CloseIsDrawnInThePagesRegularFont) {
    Open();
    m_dialog->show();
    QWidget* close = m_page->GetDlgItem(ui::IDOK);
    EXPECT_EQ(close->font(), m_page->TextFont());

    // What is on the screen, not only what the button was told: the label's
    // strokes have the weight of the regular face, not of the bold one.
    const QImage shown = close->grab().toImage();
    // An 8-pixel inset keeps the button's border and rounded corners out of the ink count.
    const QRect middle = shown.rect().adjusted(8, 8, -8, -8);
    const double ink = LabelInk(shown, middle);
    QFont bold = m_page->TextFont();
    bold.setBold(true);
    const double regularInk = TextInk("Close", m_page->TextFont(), middle.size());
    const double boldInk = TextInk("Close", bold, middle.size());
    // Unless bold gives at least 20% more ink than regular, the comparison below could not tell
    // the two weights apart.
    ASSERT_GT(boldInk, regularInk * 1.2) << "the two weights must be told apart";
    EXPECT_LT(std::abs(ink - regularInk), std::abs(ink - boldInk))
        << "ink " << ink << ", regular " << regularInk << ", bold " << boldInk;
}

class LicensePageTest : public UiTest {};

TEST_F(LicensePageTest, ShowsTheAgreementOfTheRunningProgramAndPrintsIt) {
    m_app->m_nStartPage = 2;
    auto dialog = MakeDialog();
    auto* page = static_cast<ui::CPageLicense*>(dialog->GetPage(ui::IDD_LICENSE));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->AgreementUrl(), "res:///opt/setup/InstallOmbra/243");
    EXPECT_THAT(page->Browser()->toPlainText().toStdString(),
                HasSubstr("Ombra End User License Agreement"));
    EXPECT_EQ(page->windowTitle().toStdString(), "PageLicense");

    // The print link's command is sent directly, as a click on that link would send it.
    page->SendCommand(ui::CPageLicense::IDC_PRINT_LINK);
    ASSERT_EQ(m_services->m_printed.size(), 1u);
    // Printing hands the services object the browser's own document.
    EXPECT_EQ(m_services->m_printed[0], page->Browser()->document());
}

TEST_F(LicensePageTest, AgreeMovesOnOrShowsTheSystemMessage) {
    for (const bool supported : {true, false}) {
        // The field is set under its own name, and it decides which way Agree goes.
        m_system->m_bXPSP3 = supported;
        m_app->m_bUpdate = true;
        m_app->m_nStartPage = 2;
        auto dialog = MakeDialog();
        QTest::mouseClick(dialog->GetPage(ui::IDD_LICENSE)->GetDlgItem(ui::IDOK), Qt::LeftButton);
        if (supported) {
            // When supported, Agree moves straight to the requirements page.
            EXPECT_EQ(dialog->ActivePageId(), ui::IDD_REQUIREMENTS);
        } else {
            ASSERT_EQ(dialog->ActivePageId(), ui::IDD_ERROR);
            EXPECT_THAT(static_cast<CPageError*>(dialog->GetPage(ui::IDD_ERROR))->Detail(),
                        StartsWith("The Ombra update cannot proceed."));
        }
    }
}

TEST(Popups, ContinueShowsItsTwoTextsAndCloses) {
    TestApplication();
    ui::CPopupContinue popup;
    EXPECT_EQ(popup.windowTitle().toStdString(), "Continue");
    EXPECT_EQ(static_cast<QLabel*>(popup.GetDlgItem(1168))->text().toStdString(),
              "We're ready to contine the Ombra install.");
    EXPECT_EQ(static_cast<QLabel*>(popup.GetDlgItem(1169))->text().toStdString(),
              "You'll pick up where you left off.");
    QSignalSpy accepted(&popup, &QDialog::accepted);
    popup.show();
    // The popup is shown before the click, and clicking OK accepts it once.
    QTest::mouseClick(popup.GetDlgItem(ui::IDOK), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
}

TEST(Popups, SentryNetExplainsWithoutASelection) {
    TestApplication();
    ui::CPopupSentryNet popup;
    EXPECT_EQ(popup.windowTitle().toStdString(), "SentryNet");
    const std::string text = popup.Text()->toPlainText().toStdString();
    EXPECT_THAT(text, StartsWith("SentryNet\u2122 is a worldwide network of thousands of Ombra"));
    // The popup opens with nothing selected, and its text is read-only.
    EXPECT_FALSE(popup.Text()->textCursor().hasSelection());
    EXPECT_TRUE(popup.Text()->isReadOnly());
    QSignalSpy accepted(&popup, &QDialog::accepted);
    popup.show();
    QTest::mouseClick(popup.GetDlgItem(ui::IDOK), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
}

} // namespace
} // namespace ombra::test
