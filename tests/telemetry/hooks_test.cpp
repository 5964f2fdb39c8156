// The window-event hooks of the recorder, offscreen.

#include "telemetry/KVMetric.h"
#include "tests/telemetry/TelemetryFixture.h"
#include "tests/ui/UiFixture.h"
#include "ui/TelemetryHooks.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

namespace ombra::test {
namespace {

// The id that a left click on the button records as the point's name, so the click test expects
// the name "1".
constexpr int kButtonId = 1;
constexpr int kPanelId = 7;

// A page with a button that has a control id, a label that has none, and a
// panel with an id around a label without one.
class HookPage : public ui::TStackedPage {
public:
    // Set by BuildTemplate and left public so the tests can click each widget directly.
    QPushButton* m_pButton = nullptr;
    QLabel* m_pLabel = nullptr;
    QLabel* m_pInnerLabel = nullptr;

protected:
    // The title "Page <id>" becomes the name of this page's Entered and Exited points. The label
    // is parented to the page without AddControl, so it has no control id. The inner label sits in
    // a panel that does have one.
    bool BuildTemplate() override {
        setWindowTitle(QString("Page %1").arg(PageId()));
        m_pButton = AddControl(kButtonId, new QPushButton("Go"), 10, 10, 80, 30);
        m_pLabel = new QLabel("no id", this);
        m_pLabel->setGeometry(10, 60, 80, 30);
        // A click on the inner label must record nothing even though this panel carries an id, as
        // the click test checks.
        auto* panel = AddControl(kPanelId, new QWidget, 10, 100, 200, 60);
        m_pInnerLabel = new QLabel("inside", panel);
        m_pInnerLabel->setGeometry(5, 5, 100, 30);
        return true;
    }
};

// The host dialog, whose title "Host" names its own Entered and Exited points.
class HookDialog : public ui::TStackedDialog {
public:
    explicit HookDialog(std::shared_ptr<ui::IDialogServices> services)
        : TStackedDialog(std::move(services), 1033) {
        setWindowTitle("Host");
    }
    // The pages are removed in this class's destructor, before the base part is torn down.
    ~HookDialog() override { RemoveAllPages(); }
    ui::TStackedPage* CreatePage(int) override { return new HookPage; }
    void OnPageChanged(int, bool) override {}
    // The cast holds because CreatePage makes every page a HookPage.
    HookPage* Page(int id) { return static_cast<HookPage*>(GetPage(id)); }
};

class HooksTest : public TelemetryTest {
protected:
    // The order matters. The application must exist before any widget. Recording starts before the
    // hooks are installed, so the first event already has a document to go into. The dialog and
    // its pages 1 and 2 are made only after the hooks are in. The finished-file callback is
    // ignored here.
    HooksTest() {
        TestApplication();
        m_metric.StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit, "Brightwell",
                                "Ombra");
        EXPECT_TRUE(ui::CTelemetryHooks::Install(m_metric));
        m_pDialog = std::make_unique<HookDialog>(std::make_shared<FakeDialogServices>());
        Dialog().AddStackedPage(1);
        Dialog().AddStackedPage(2);
    }
    // The hooks come off before the dialog is hidden, so teardown adds no Exited point to the
    // document.
    ~HooksTest() override {
        ui::CTelemetryHooks::Remove();
        Dialog().hide();
    }

    // The points recorded with one of these values.
    std::vector<std::pair<std::string, std::string>> PointsWith(std::vector<std::string> values) {
        std::vector<std::pair<std::string, std::string>> points;
        for (auto& point : Points(m_metric.Document())) {
            if (std::find(values.begin(), values.end(), point.second) != values.end()) {
                points.push_back(point);
            }
        }
        return points;
    }

    // Declared before m_metric because members are built in order and m_metric is built from
    // m_folders.
    platform::CFolders m_folders;
    CKVMetric m_metric{m_folders};
    std::unique_ptr<HookDialog> m_pDialog;
    HookDialog& Dialog() { return *m_pDialog; }
};

TEST_F(HooksTest, PagesAndDialogsShownAndHiddenAreEnteredAndExited) {
    Dialog().show();
    Dialog().ShowPage(1);
    Dialog().ShowPage(2);
    // The page that is showing goes with its dialog without being hidden
    // itself.
    Dialog().hide();
    // The dialog shows first, then page 1. Showing page 2 exits page 1, and hiding the dialog
    // records only Host's exit.
    EXPECT_THAT(PointsWith({"Entered", "Exited"}),
                ElementsAre(Pair("Host", "Entered"), Pair("Page 1", "Entered"),
                            Pair("Page 1", "Exited"), Pair("Page 2", "Entered"),
                            Pair("Host", "Exited")));
    // Every point is in the file as it happened, once it is written.
    m_metric.Flush();
    // Flush waits for the recorder's writes, so the file can be compared with the document held in
    // memory.
    EXPECT_EQ(ReadDocument(m_metric.FilePath()), m_metric.Document());
}

TEST_F(HooksTest, ALeftClickOnAControlWithAnIdRecordsTheId) {
    Dialog().show();
    Dialog().ShowPage(1);
    HookPage* page = Dialog().Page(1);
    QTest::mouseClick(page->m_pButton, Qt::LeftButton);
    // A right click must record nothing, which the single expected point confirms.
    QTest::mouseClick(page->m_pButton, Qt::RightButton);
    // Neither a window without id nor the panel its ignored click travels
    // on to records anything.
    QTest::mouseClick(page->m_pLabel, Qt::LeftButton);
    QTest::mouseClick(page->m_pInnerLabel, Qt::LeftButton);
    EXPECT_THAT(PointsWith({"Clicked"}), ElementsAre(Pair("1", "Clicked")));
}

TEST_F(HooksTest, AClickWithoutHooksRecordsNothing) {
    // Recording is still running, so any empty result comes from the hooks being absent alone.
    ui::CTelemetryHooks::Remove();
    Dialog().show();
    Dialog().ShowPage(1);
    QTest::mouseClick(Dialog().Page(1)->m_pButton, Qt::LeftButton);
    EXPECT_THAT(PointsWith({"Clicked", "Entered"}), IsEmpty());
}

TEST_F(HooksTest, ATooltipShownRecordsItsText) {
    Dialog().show();
    Dialog().ShowPage(1);
    // The tooltip appears asynchronously, so the next line polls until its point shows up.
    QToolTip::showText(Dialog().mapToGlobal(QPoint(20, 20)), "Choose where Ombra goes",
                       Dialog().Page(1)->m_pButton);
    EXPECT_TRUE(WaitFor([this] { return !PointsWith({"TTN_SHOW"}).empty(); }));
    QToolTip::hideText();
    EXPECT_THAT(PointsWith({"TTN_SHOW"}), ElementsAre(Pair("Choose where Ombra goes", "TTN_SHOW")));
}

// Cases: 300 'a' are cut to 255 bytes. 254 'a' plus a character taking four UTF-8 bytes, and by
// these numbers two UTF-16 code units, would be split at unit 255, so the cut falls before it,
// giving 254. With 253 'a' the pair ends at unit 255 and stays whole, giving 253+4=257 bytes. A
// short title is kept as it is.
TEST(TelemetryHooksText, WindowTextIsCutAt255CodeUnitsOutsideSurrogatePairs) {
    TestApplication();
    QWidget window;
    const struct {
        QString title;
        size_t bytes; // the UTF-8 length of the recorded text
    } cases[] = {
        {QString(300, 'a'), 255},
        {QString(254, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80") + "tail", 254},
        {QString(253, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80"), 257},
        {"Ombra Setup", 11},
    };
    for (const auto& c : cases) {
        window.setWindowTitle(c.title);
        EXPECT_EQ(ui::CTelemetryHooks::WindowText(&window).size(), c.bytes)
            << c.title.toStdString();
    }
}

} // namespace
} // namespace ombra::test
