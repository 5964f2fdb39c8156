// What assistive technology reads of every page, through the same
// accessibility interfaces the AT-SPI bridge serves: a name for every
// control that can take the focus, links that are links, the progress rows'
// states, the bar's value and the window's description of the shown page.
#include "tests/ui/UiFixture.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageWelcome.h"
#include "ui/pages/PopupContinue.h"
#include "ui/pages/PopupSentryNet.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QProgressBar>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace ombra::test {
namespace {

QString Name(QObject* object) {
    return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name);
}

QString Description(QObject* object) {
    return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Description);
}

// Every object below root that can take the focus and has no name, as
// "<where> <role>", shown or not: each of them shows in some state.
void CollectUnnamed(QAccessibleInterface* root, const std::string& where,
                    std::vector<std::string>& unnamed) {
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        if (child == nullptr) {
            continue;
        }
        if (child->state().focusable && child->text(QAccessible::Name).trimmed().isEmpty()) {
            unnamed.push_back(where + " role " + std::to_string(child->role()));
        }
        CollectUnnamed(child, where, unnamed);
    }
}

class PagesA11yTest : public UiTest {};

TEST_F(PagesA11yTest, EveryControlThatTakesTheFocusHasANameOnEveryPageAndPopup) {
    auto dialog = MakeDialog();
    dialog->CreateDeferredPages();
    std::vector<std::string> unnamed;
    for (const auto& helper : dialog->Helpers()) {
        ASSERT_NE(helper.m_pPage, nullptr) << helper.m_nPageId;
        CollectUnnamed(QAccessible::queryAccessibleInterface(helper.m_pPage),
                       "page " + std::to_string(helper.m_nPageId), unnamed);
    }
    ui::CPopupSentryNet sentryNet(dialog.get());
    sentryNet.OnInitDialog();
    CollectUnnamed(QAccessible::queryAccessibleInterface(&sentryNet), "SentryNet", unnamed);
    ui::CPopupContinue popup(dialog.get());
    popup.OnInitDialog();
    CollectUnnamed(QAccessible::queryAccessibleInterface(&popup), "continue", unnamed);
    EXPECT_THAT(unnamed, IsEmpty());
}

TEST_F(PagesA11yTest, LinksAreLinksThatTheirPressActionActivates) {
    auto dialog = MakeDialog();
    auto* welcome = dynamic_cast<ui::CPageWelcome*>(dialog->GetPage(ui::IDD_WELCOME));
    ASSERT_NE(welcome, nullptr);
    auto* link = welcome->Item<ui::CHyperlink>(ui::CPageWelcome::IDC_LICENSE_LINK);
    ASSERT_NE(link, nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(link);
    EXPECT_EQ(face->role(), QAccessible::Link);
    EXPECT_EQ(face->text(QAccessible::Name), "End User License Agreement");
    EXPECT_TRUE(face->state().focusable);
    ASSERT_NE(face->actionInterface(), nullptr);
    EXPECT_THAT(face->actionInterface()->actionNames(),
                ::testing::Contains(QAccessibleActionInterface::pressAction()));

    // Pressing it is clicking it: the licence shows.
    dialog->show();
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(dialog->ActivePageId(), ui::IDD_LICENSE);
    // And the window tells what now shows.
    EXPECT_EQ(Description(dialog.get()), "End User License Agreement");
    EXPECT_EQ(Name(dialog->GetPage(ui::IDD_LICENSE)), "End User License Agreement");
}

TEST_F(PagesA11yTest, TheWelcomePageSaysWhereOmbraWillBeInstalled) {
    auto dialog = MakeDialog();
    auto* welcome = dialog->GetPage(ui::IDD_WELCOME);
    EXPECT_EQ(Description(dialog.get()),
              "Thank you for choosing Ombra! We are excited to protect you.");
    const std::string where = "Ombra will be installed in " + m_app->m_strInstallPath;
    for (int id : {ui::CPageWelcome::IDC_CHOOSE_BUTTON, ui::CPageWelcome::IDC_CHANGE_LINK}) {
        EXPECT_EQ(Description(welcome->GetDlgItem(id)).toStdString(), where) << id;
    }
    EXPECT_EQ(Name(welcome->GetDlgItem(ui::CPageWelcome::IDC_CHOOSE_BUTTON)), "Choose a folder");
}

TEST_F(PagesA11yTest, ProgressRowsCarryTheirStateAndTheBarItsValue) {
    auto dialog = MakeDialog();
    auto* progress = dynamic_cast<ui::CPageProgress*>(dialog->GetPage(ui::IDD_PROGRESS));
    ASSERT_NE(progress, nullptr);
    const auto states = [progress] {
        std::vector<std::string> found;
        for (int i = 0; i < ui::CPageProgress::kStepRows; ++i) {
            found.push_back(Description(progress->GetDlgItem(ui::CPageProgress::IDC_STEP_FIRST + i))
                                .toStdString());
        }
        return found;
    };
    EXPECT_THAT(states(), ElementsAre("Done", "In progress", "Not started", "Not started",
                                      "Not started", "Not started"));
    progress->CompleteStepRow(2);
    EXPECT_THAT(states(), ElementsAre("Done", "Done", "In progress", "Not started", "Not started",
                                      "Not started"));

    auto* bar = progress->Item<QProgressBar>(ui::CPageProgress::IDC_PROGRESS);
    ASSERT_NE(bar, nullptr);
    bar->setValue(42);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(bar);
    EXPECT_EQ(face->text(QAccessible::Name), "Installation progress");
    ASSERT_NE(face->valueInterface(), nullptr);
    EXPECT_EQ(face->valueInterface()->currentValue().toInt(), 42);
    EXPECT_EQ(face->valueInterface()->maximumValue().toInt(), 100);
}

// Tab follows the reading order on every page: the controls that take the
// focus come in the order of their rows, and left to right within a row.
TEST_F(PagesA11yTest, TabFollowsTheReadingOrderOnEveryPage) {
    auto dialog = MakeDialog();
    dialog->CreateDeferredPages();
    for (const auto& helper : dialog->Helpers()) {
        ui::TStackedPage* page = helper.m_pPage;
        std::vector<QWidget*> chain;
        for (QWidget* at = page->nextInFocusChain(); at != page; at = at->nextInFocusChain()) {
            if (page->isAncestorOf(at) && (at->focusPolicy() & Qt::TabFocus) && !at->isHidden() &&
                std::find(chain.begin(), chain.end(), at) == chain.end()) {
                chain.push_back(at);
            }
        }
        std::vector<QWidget*> reading = chain;
        const auto place = [page](QWidget* control) { return control->mapTo(page, QPoint(0, 0)); };
        std::stable_sort(reading.begin(), reading.end(), [&](QWidget* a, QWidget* b) {
            const QPoint pa = place(a);
            const QPoint pb = place(b);
            // One row: tops closer than half a line.
            if (std::abs(pa.y() - pb.y()) >= 12) {
                return pa.y() < pb.y();
            }
            return pa.x() < pb.x();
        });
        const auto names = [](const std::vector<QWidget*>& controls) {
            std::vector<std::string> found;
            for (QWidget* control : controls) {
                found.push_back(Name(control).toStdString());
            }
            return found;
        };
        EXPECT_EQ(names(chain), names(reading)) << "page " << helper.m_nPageId;
    }
}

// A window that shows the whole page shows every control: none reaches
// outside its page, at the normal or the high-DPI size.
TEST_F(PagesA11yTest, NoControlOfAnyPageReachesOutsideThePage) {
    for (const bool highDpi : {false, true}) {
        ui::SetHighDpiOverride(highDpi);
        auto dialog = MakeDialog();
        dialog->CreateDeferredPages();
        for (const auto& helper : dialog->Helpers()) {
            ui::TStackedPage* page = helper.m_pPage;
            EXPECT_EQ(page->size(), dialog->Canvas()->size());
            for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QRect box(control->mapTo(page, QPoint(0, 0)), control->size());
                EXPECT_TRUE(control->isHidden() || page->rect().contains(box))
                    << "page " << helper.m_nPageId << (highDpi ? " (high DPI)" : "") << ": "
                    << Name(control).toStdString() << " at " << box.x() << "," << box.y() << " "
                    << box.width() << "x" << box.height();
            }
        }
    }
    ui::SetHighDpiOverride(std::nullopt);
}

// Every control that takes the focus shows that it has it: its picture with
// the focus differs from its picture without.
TEST_F(PagesA11yTest, EveryControlThatTakesTheFocusShowsAFocusMark) {
    auto dialog = MakeDialog();
    dialog->CreateDeferredPages();
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
    // The focus moves by the keyboard, as Tab moves it: the styles draw
    // their marks only then.
    dialog->setAttribute(Qt::WA_KeyboardFocusChange);
    std::vector<std::string> unmarked;
    for (const auto& helper : dialog->Helpers()) {
        dialog->ShowPage(helper.m_nPageId);
        ui::TStackedPage* page = helper.m_pPage;
        if (!page->isVisible()) {
            continue; // a page that passes on at once
        }
        QWidget* other = new QWidget(page);
        other->setFocusPolicy(Qt::StrongFocus);
        other->setGeometry(0, 0, 1, 1);
        other->show();
        for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (control == other || !control->isVisible() ||
                !(control->focusPolicy() & Qt::TabFocus) || !control->isEnabled()) {
                continue;
            }
            other->setFocus();
            QApplication::processEvents();
            const QImage without = control->grab().toImage();
            control->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            const QImage with = control->grab().toImage();
            if (!control->hasFocus() || with == without) {
                unmarked.push_back("page " + std::to_string(helper.m_nPageId) + ": " +
                                   Name(control).toStdString());
            }
        }
        delete other;
    }
    EXPECT_THAT(unmarked, IsEmpty());
}

} // namespace
} // namespace ombra::test
