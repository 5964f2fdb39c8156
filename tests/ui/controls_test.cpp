// The skinned button and the link.
#include "tests/ui/UiFixture.h"
#include "ui/Hyperlink.h"
#include "ui/StackedDialog.h"
#include "ui/TransControl.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace ombra::test {
namespace {

// A page with one skinned button and two links, recording its commands.
class ControlsPage : public ui::TStackedPage {
public:
    // Each command id the page receives is appended, so a test can check both which controls fired
    // and in what order.
    void OnCommand(int id) override { m_commands.push_back(id); }
    std::vector<int> m_commands;
    ui::CTransButton* m_button = nullptr;
    ui::CHyperlink* m_link = nullptr;

protected:
    bool BuildTemplate() override {
        // The ids given here, 1060 for the button and 1061 for the link, are the values the
        // command tests expect to find in m_commands.
        m_button = AddControl(1060, new ui::CTransButton("Restart"), 300, 200, 160, 44);
        m_link = AddControl(1061, new ui::CHyperlink("Restart Later"), 40, 300, 200, 30);
        return true;
    }
};

class ControlsDialog : public ui::TStackedDialog {
public:
    using TStackedDialog::TStackedDialog;
    // Pages are removed in the derived destructor's body, while this class is still whole, so
    // anything RemoveAllPages calls back reaches these overrides and not the base ones.
    ~ControlsDialog() override { RemoveAllPages(); }
    // The id is ignored: every page this dialog makes is a ControlsPage, which is what makes the
    // cast in Page() hold.
    ui::TStackedPage* CreatePage(int) override { return new ControlsPage; }
    void OnPageChanged(int, bool) override {}
    // Make adds only page 1, so this is the one page the tests work with.
    ControlsPage* Page() { return static_cast<ControlsPage*>(GetPage(1)); }
};

class ControlsTest : public ::testing::Test {
protected:
    // The high-DPI override is forced off so the page is built at its standard size and the pixel
    // comparisons use the plain geometry.
    ControlsTest() {
        TestApplication();
        ui::SetHighDpiOverride(false);
    }
    // Resetting the override to nullopt keeps this test's setting from reaching tests that run
    // after it.
    ~ControlsTest() override { ui::SetHighDpiOverride(std::nullopt); }

    // The dialog is built, given page 1, switched to it and shown, so the page and its controls
    // are in place before any test touches them.
    std::unique_ptr<ControlsDialog> Make() {
        auto dialog = std::make_unique<ControlsDialog>(m_services, 1033);
        dialog->AddStackedPage(1);
        dialog->ShowPage(1);
        dialog->show();
        return dialog;
    }
    std::shared_ptr<FakeDialogServices> m_services = std::make_shared<FakeDialogServices>();
};

TEST_F(ControlsTest, AButtonShowsThePagePictureBehindItsFace) {
    auto dialog = Make();
    ui::CTransButton* button = dialog->Page()->m_button;
    // No brush exists before the button has painted once.
    EXPECT_EQ(button->QueryBackgroundBrush(), nullptr);
    button->grab(); // the first paint takes the snapshot
    ASSERT_NE(button->QueryBackgroundBrush(), nullptr);

    const QImage picture = dialog->Page()->BackgroundImage().toImage();
    ASSERT_FALSE(picture.isNull());
    const QImage snapshot = button->BackgroundSnapshot().toImage();
    ASSERT_EQ(snapshot.size(), button->size());
    // The corner of the button, outside its rounded face, is the picture.
    for (const QPoint corner : {QPoint(0, 0), QPoint(button->width() - 1, button->height() - 1)}) {
        // The snapshot is in button coordinates and the picture in page coordinates. For a button
        // at (300, 200) of size 160x44, the check compares snapshot (0, 0) with picture (300,
        // 200), and snapshot (159, 43) with picture (459, 243).
        EXPECT_EQ(snapshot.pixelColor(corner), picture.pixelColor(button->pos() + corner));
    }
    const QImage shown = button->grab().toImage();
    // The painted result, and not only the stored snapshot, shows the picture at the button's
    // corner.
    EXPECT_EQ(shown.pixelColor(0, 0), picture.pixelColor(button->pos()));
}

TEST_F(ControlsTest, InAHighContrastSchemeTheButtonShowsThePageColour) {
    m_services->m_bHighContrast = true;
    auto dialog = Make();
    // In high contrast the page has no background picture, so the corner must come from the
    // palette instead.
    EXPECT_TRUE(dialog->Page()->BackgroundImage().isNull());
    ui::CTransButton* button = dialog->Page()->m_button;
    const QImage shown = button->grab().toImage();
    EXPECT_EQ(shown.pixelColor(0, 0), dialog->palette().color(QPalette::Window));
}

TEST_F(ControlsTest, ALinkTakesTheWeightOfItsParentsFont) {
    for (const bool bold : {false, true}) {
        QWidget parent;
        QFont font = ui::MakeFont(bold ? ui::kFaceBold : ui::kFaceRegular, 12, 96);
        parent.setFont(font);
        // The link belongs to the stack-local parent and is deleted with it at the end of each
        // pass.
        auto* link = new ui::CHyperlink("End User License Agreement", &parent);
        const QFont drawn = link->CurrentFont();
        EXPECT_EQ(drawn.bold(), bold);
        EXPECT_EQ(drawn.family(), font.family());
        EXPECT_EQ(drawn.pixelSize(), font.pixelSize());
        // The underline appears only while the pointer hovers; at rest the link is drawn without
        // it.
        EXPECT_FALSE(drawn.underline());
        // Sized to its text with room around it.
        EXPECT_GT(link->width(), QFontMetrics(drawn).horizontalAdvance(link->text()));
    }
}

TEST_F(ControlsTest, ALinkUnderlinesAndTurnsHotUnderThePointer) {
    auto dialog = Make();
    ui::CHyperlink* link = dialog->Page()->m_link;
    EXPECT_EQ(link->CurrentColour(), QColor(0, 0, 204));
    // The local, scene and global positions all lie inside the link. sendEvent delivers the event
    // at once, so the colour can be checked straight after.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(link, &enter);
    EXPECT_EQ(link->CurrentColour(), QColor(0, 64, 255));
    EXPECT_TRUE(link->CurrentFont().underline());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(link, &leave);
    EXPECT_FALSE(link->CurrentFont().underline());
}

TEST_F(ControlsTest, SpaceOnAFocusedLinkAndAClickSendItsCommand) {
    auto dialog = Make();
    ControlsPage* page = dialog->Page();
    QTest::keyClick(page->m_link, Qt::Key_Space);
    QTest::mouseClick(page->m_link, Qt::LeftButton, {}, QPoint(8, 8));
    QTest::mouseClick(page->m_button, Qt::LeftButton);
    // Space on the link, then a click on the link, then a click on the button, give the link's id
    // twice and then the button's id.
    EXPECT_EQ(page->m_commands, (std::vector<int>{1061, 1061, 1060}));
    // Another key does nothing.
    QTest::keyClick(page->m_link, Qt::Key_A);
    EXPECT_EQ(page->m_commands.size(), 3u);
}

TEST_F(ControlsTest, ClickAndSpaceOnALinkWithAnAddressBothOpenItAndMarkItVisited) {
    struct Case {
        const char* how;
        std::function<void(ui::CHyperlink*)> activate;
    };
    const Case cases[] = {
        {"click",
         [](ui::CHyperlink* link) { QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(8, 8)); }},
        // Space held down: the press, the key's repeats and its release.
        {"space",
         [](ui::CHyperlink* link) {
             QTest::keyPress(link, Qt::Key_Space);
             for (int i = 0; i < 3; ++i) {
                 // The last argument marks these presses as auto-repeats, as a held key produces.
                 // The expectations below require a single open and a single command despite them.
                 QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
                 QCoreApplication::sendEvent(link, &repeat);
             }
             QTest::keyRelease(link, Qt::Key_Space);
         }},
    };
    for (const Case& c : cases) {
        // The services object is shared by both cases, so URLs opened by the previous case are
        // cleared first.
        m_services->m_urls.clear();
        auto dialog = Make();
        ui::CHyperlink* link = dialog->Page()->m_link;
        link->SetURL("https://support.ombra.example/");
        const QColor before = link->CurrentColour();
        // The link takes the focus first, as it would need to for a real Space key to reach it.
        link->setFocus();
        c.activate(link);
        EXPECT_EQ(m_services->m_urls, (std::vector<std::string>{"https://support.ombra.example/"}))
            << c.how;
        EXPECT_TRUE(link->IsVisited()) << c.how;
        EXPECT_NE(link->CurrentColour(), before) << c.how;
        EXPECT_EQ(dialog->Page()->m_commands, (std::vector<int>{1061})) << c.how;
    }
}

} // namespace
} // namespace ombra::test
