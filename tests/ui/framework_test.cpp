// The stacked dialog: start pages, page switching, cancel, messages, timers.
#include "tests/ui/UiFixture.h"
#include "ui/StackedDialog.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace ombra::test {
namespace {

using ui::CInstallOmbraDlg;

// One row of the start-page table: the run state's start number, whether the run is an update, and
// the page id expected.
struct StartCase {
    int startPage;
    bool update;
    int expected;
};

TEST(StartPageTable, MapsEveryNumberAndFallsBackToTheWelcomePage) {
    // Numbers outside the table (11, 42, -1) fall back to the welcome page in both modes. In
    // update mode, 0 gives the update page and 10 gives IDD_NONE.
    const StartCase cases[] = {
        {0, false, ui::IDD_WELCOME},
        {0, true, ui::IDD_UPDATE},
        {1, false, ui::IDD_WELCOME},
        {2, false, ui::IDD_LICENSE},
        {3, true, ui::IDD_PROGRESS},
        {4, false, ui::IDD_RESTART},
        {5, false, ui::IDD_FINISH},
        {6, false, ui::IDD_UPDATE},
        {7, true, ui::IDD_ERROR},
        {8, false, ui::IDD_REQUIREMENTS},
        {9, false, ui::IDD_CHECK_FOR_UPDATES},
        {10, false, ui::IDD_WINNOW},
        {10, true, ui::IDD_NONE},
        {11, false, ui::IDD_WELCOME},
        {42, false, ui::IDD_WELCOME},
        {42, true, ui::IDD_WELCOME},
        {-1, false, ui::IDD_WELCOME},
        {-1, true, ui::IDD_WELCOME},
    };
    // The streamed message names the failing row, because a table failure alone would not say
    // which case it was.
    for (const StartCase& c : cases) {
        EXPECT_EQ(CInstallOmbraDlg::StartPageFor(c.startPage, c.update), c.expected)
            << "start page " << c.startPage << (c.update ? " in update mode" : "");
    }
}

TEST(StartPageTable, PagesAreAddedInTheirOrderWithoutTheRemovalPageWhenUpdating) {
    EXPECT_THAT(CInstallOmbraDlg::PageOrder(false),
                ElementsAre(113, 103, 115, 116, 104, 105, 106, 111, 114, 117));
    // The update order is the plain order with 116 left out; the other pages keep their relative
    // order.
    EXPECT_THAT(CInstallOmbraDlg::PageOrder(true),
                ElementsAre(113, 103, 115, 104, 105, 106, 111, 114, 117));
}

class WizardStartTest : public UiTest {};

TEST_F(WizardStartTest, OpensOnThePageTheRunStateSelects) {
    // Each case gives the run state, the page id that should become active, and whether any page
    // should be visible.
    struct Case {
        int startPage;
        bool update;
        int active;       // the active helper's page
        bool pageVisible; // a page of this build shows
    };
    const Case cases[] = {
        {0, false, ui::IDD_WELCOME, true},
        {42, false, ui::IDD_WELCOME, true},
        {-1, false, ui::IDD_WELCOME, true},
        {-1, true, ui::IDD_WELCOME, true},
        {2, false, ui::IDD_LICENSE, true},
        {7, false, ui::IDD_ERROR, true},
        {0, true, ui::IDD_UPDATE, true},
        {4, false, ui::IDD_RESTART, true},
        {5, false, ui::IDD_FINISH, true},
        // In update mode there is no removal page at all.
        {10, true, 0, false},
    };
    for (const Case& c : cases) {
        // The run state is set before MakeDialog, so the new dialog chooses its start page from
        // these values.
        m_app->m_nStartPage = c.startPage;
        m_app->m_bUpdate = c.update;
        auto dialog = MakeDialog();
        EXPECT_EQ(dialog->ActivePageId(), c.active) << "start page " << c.startPage;
        // A count of the helpers whose page is visible within the dialog: there must be exactly
        // one, and it must be the active page, or none when pageVisible is false.
        int visible = 0;
        for (const auto& helper : dialog->Helpers()) {
            if (helper.m_pPage && helper.m_pPage->isVisibleTo(dialog.get())) {
                ++visible;
                EXPECT_EQ(helper.m_nPageId, c.active);
            }
        }
        EXPECT_EQ(visible, c.pageVisible ? 1 : 0) << "start page " << c.startPage;
        // Without a page to show the wizard ends at once instead of waiting.
        if (!c.pageVisible) {
            // With no page to show, DoModal returns 0 at once instead of entering a loop that
            // could not end.
            EXPECT_EQ(dialog->DoModal(), 0);
        }
    }
}

// Only the first page is made before the window shows; a page asked for is
// made then, and the others once the event loop turns.
class WizardStartSpeedTest : public UiTest {};

TEST_F(WizardStartSpeedTest, OnlyTheFirstPageIsMadeBeforeTheWindowShows) {
    auto dialog = MakeDialog();
    // Lists the ids of the helpers whose page has been built, in helper order.
    const auto made = [&dialog] {
        std::vector<int> ids;
        for (const auto& helper : dialog->Helpers()) {
            if (helper.m_bCreated) {
                ids.push_back(helper.m_nPageId);
            }
        }
        return ids;
    };
    EXPECT_THAT(made(), ElementsAre(ui::IDD_WELCOME));
    // A helper exists for every page of the order, even though only one of them is built yet.
    EXPECT_EQ(dialog->Helpers().size(), CInstallOmbraDlg::PageOrder(false).size());

    // Asking for a page that is not built builds it on demand and puts it at the placeholder's
    // position.
    ASSERT_NE(dialog->GetPage(ui::IDD_FINISH), nullptr);
    EXPECT_THAT(made(), ElementsAre(ui::IDD_WELCOME, ui::IDD_FINISH));
    EXPECT_EQ(dialog->GetPage(ui::IDD_FINISH)->pos(), dialog->Placeholder()->pos());

    // Turning the event loop once runs the deferred creation of the remaining pages. After that,
    // only the welcome page is visible.
    QCoreApplication::processEvents();
    EXPECT_THAT(made(), ElementsAreArray(CInstallOmbraDlg::PageOrder(false)));
    EXPECT_EQ(dialog->ActivePageId(), ui::IDD_WELCOME);
    for (const auto& helper : dialog->Helpers()) {
        EXPECT_EQ(helper.m_pPage->isVisibleTo(dialog.get()), helper.m_nPageId == ui::IDD_WELCOME)
            << helper.m_nPageId;
    }
}

TEST_F(WizardStartTest, HostHasThePageSizeTitleAndEveryPageOfThisBuild) {
    auto dialog = MakeDialog();
    EXPECT_EQ(dialog->size(), QSize(675, 525));
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Ombra Setup");
    for (int id : {ui::IDD_WELCOME, ui::IDD_LICENSE, ui::IDD_ERROR}) {
        ASSERT_NE(dialog->GetPage(id), nullptr) << id;
        EXPECT_EQ(dialog->GetPage(id)->pos(), dialog->Placeholder()->pos());
        EXPECT_TRUE(dialog->GetPage(id)->isEnabled());
    }
    // The second dialog is built after the override is switched on, so it takes the large size,
    // and its page background is made at that same size.
    ui::SetHighDpiOverride(true);
    auto large = MakeDialog();
    EXPECT_EQ(large->size(), QSize(825, 642));
    EXPECT_EQ(large->GetPage(ui::IDD_WELCOME)->BackgroundImage().size(), QSize(825, 642));
}

// A page that records its hooks into a shared journal.
class JournalPage : public ui::TStackedPage {
public:
    // accept decides what OnSetActive answers; a page built with false refuses every activation.
    JournalPage(std::vector<std::string>& journal, bool accept)
        : m_bAccept(accept), m_journal(journal) {}

    // Returning false refuses activation. As the tests below show, the dialog then records kill
    // and hidden for this page and moves on to the next page in list order.
    bool OnSetActive() override {
        Note("set");
        return m_bAccept;
    }
    bool OnKillActive() override {
        Note("kill");
        return true;
    }
    void OnOK() override { Note("ok"); }
    void OnCreatePage() override { Note("create"); }
    void OnDestroyPage() override { Note("destroy"); }
    // Each message is stored in arrival order. The thread flag is combined with AND, so a single
    // delivery off the GUI thread clears it for good.
    bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override {
        m_messages.push_back({message, wParam, lParam});
        m_bOnGuiThread = m_bOnGuiThread && QThread::currentThread() == qApp->thread();
        return true;
    }
    void OnTimer(unsigned id) override { m_timers.push_back(id); }

    struct Message {
        unsigned message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    std::vector<Message> m_messages;
    std::vector<unsigned> m_timers;
    // Starts true and can only be cleared, by OnMessage.
    bool m_bOnGuiThread = true;
    bool m_bAccept;

protected:
    bool BuildTemplate() override { return true; }

private:
    // Entries take the form "<page id>:<hook>", for example "3:kill".
    void Note(const char* what) { m_journal.push_back(std::to_string(PageId()) + ":" + what); }
    // A reference into JournalDialog::m_journal. It must outlive the page, which holds because the
    // dialog removes its pages in its destructor body, before its members are destroyed.
    std::vector<std::string>& m_journal;
};

class JournalDialog : public ui::TStackedDialog {
public:
    JournalDialog(std::shared_ptr<ui::IDialogServices> services, std::vector<int> refusing,
                  bool update = false)
        : TStackedDialog(std::move(services), 1033), m_refusing(std::move(refusing)),
          m_bUpdate(update) {}
    ~JournalDialog() override { RemoveAllPages(); }

    ui::TStackedPage* CreatePage(int id) override {
        // Id 99 stands for a page that cannot be built: the helper keeps a null page and
        // m_bCreated stays false.
        if (id == 99) {
            return nullptr; // a page this program does not have
        }
        const bool refuses =
            std::find(m_refusing.begin(), m_refusing.end(), id) != m_refusing.end();
        return new JournalPage(m_journal, !refuses);
    }
    // Records the dialog-level switch, so the journal interleaves page hooks with shown and hidden
    // events.
    void OnPageChanged(int id, bool activated) override {
        m_journal.push_back(std::to_string(id) + (activated ? ":shown" : ":hidden"));
    }
    // The update flag selects which cancel question Escape asks, as EscapeAsksAndNoKeepsTheWizard
    // checks.
    bool IsUpdateMode() const override { return m_bUpdate; }
    JournalPage* Page(int id) { return static_cast<JournalPage*>(GetPage(id)); }

    std::vector<std::string> m_journal;
    std::vector<int> m_refusing;
    bool m_bUpdate;
};

class StackedDialogTest : public ::testing::Test {
protected:
    StackedDialogTest() { TestApplication(); }
    std::shared_ptr<FakeDialogServices> m_services = std::make_shared<FakeDialogServices>();
};

TEST_F(StackedDialogTest, RefusingPagesAreSkippedInListOrder) {
    JournalDialog dialog(m_services, {2, 3});
    for (int id : {1, 2, 3, 4}) {
        dialog.AddStackedPage(id);
    }
    // Adding a page builds it at once, in the order the pages were added.
    EXPECT_THAT(dialog.m_journal, ElementsAre("1:create", "2:create", "3:create", "4:create"));
    dialog.m_journal.clear();

    dialog.ShowPage(1);
    dialog.ShowPage(2);
    // Pages 2 and 3 refuse. Each still receives kill and is hidden before the next page is tried,
    // and only page 4 accepts and is shown.
    EXPECT_THAT(dialog.m_journal,
                ElementsAre("1:set", "1:shown", "1:kill", "1:hidden", "2:set", "2:kill", "2:hidden",
                            "3:set", "3:kill", "3:hidden", "4:set", "4:shown"));
    EXPECT_EQ(dialog.ActivePageId(), 4);
    EXPECT_TRUE(dialog.Page(4)->isVisibleTo(&dialog));
    for (int id : {1, 2, 3}) {
        EXPECT_FALSE(dialog.Page(id)->isVisibleTo(&dialog)) << id;
    }

    // After the last page the first one follows.
    dialog.ShowNextPage();
    // The search continues past the end of the list, so after page 4 comes page 1.
    EXPECT_EQ(dialog.ActivePageId(), 1);
}

TEST_F(StackedDialogTest, PagesThatAllRefuseLeaveNoPageActive) {
    JournalDialog dialog(m_services, {1, 2, 3});
    for (int id : {1, 2, 3}) {
        dialog.AddStackedPage(id);
    }
    dialog.m_journal.clear();
    dialog.ShowPage(2);
    // When every page refuses, the active id is 0 and no page shows.
    EXPECT_EQ(dialog.ActivePageId(), 0);
    // Each page was asked once, from the requested one on in list order.
    std::vector<std::string> asked;
    for (const std::string& entry : dialog.m_journal) {
        if (entry.ends_with(":set")) {
            asked.push_back(entry);
        }
    }
    // The search starts at the requested page, wraps around the list, and asks each page once, so
    // it cannot loop forever.
    EXPECT_THAT(asked, ElementsAre("2:set", "3:set", "1:set"));
}

TEST_F(StackedDialogTest, AnUnknownIdOnlyHidesTheCurrentPageAndAMissingPageShowsNothing) {
    JournalDialog dialog(m_services, {});
    dialog.AddStackedPage(1);
    // The helper for id 99 is still added, though it has no page.
    const ui::TStackedPageHelper* missing = dialog.AddStackedPage(99);
    EXPECT_FALSE(missing->m_bCreated);
    EXPECT_EQ(missing->m_pPage, nullptr);

    dialog.ShowPage(1);
    dialog.ShowPage(42);
    // Asking for an id that was never added hides the current page and leaves no page active.
    EXPECT_EQ(dialog.ActivePageId(), 0);
    EXPECT_FALSE(dialog.Page(1)->isVisibleTo(&dialog));

    dialog.ShowPage(99);
    // The missing page's id becomes the active one, even though there is nothing to show.
    EXPECT_EQ(dialog.ActivePageId(), 99);
    // OK and cancel while no page shows do not fail; cancel still asks.
    dialog.OK();
    dialog.Cancel();
    // Only Cancel reached the message box; OK did nothing visible.
    EXPECT_EQ(m_services->m_messages.size(), 1u);
}

TEST_F(StackedDialogTest, EscapeAsksAndNoKeepsTheWizard) {
    // Each pass checks one mode, because the question's wording depends on IsUpdateMode.
    for (const bool update : {false, true}) {
        JournalDialog dialog(m_services, {}, update);
        dialog.AddStackedPage(1);
        dialog.ShowPage(1);
        dialog.show();
        QSignalSpy finished(&dialog, &QDialog::finished);
        m_services->m_messages.clear();
        // The answer No is preset, so the question keeps the wizard open.
        m_services->m_bAnswerYes = false;

        QTest::keyClick(&dialog, Qt::Key_Escape);
        ASSERT_EQ(m_services->m_messages.size(), 1u);
        EXPECT_EQ(m_services->m_messages[0],
                  update ? "Are you sure you wish to cancel updating Ombra?"
                         : "Are you sure you wish to cancel installing Ombra?");
        EXPECT_EQ(m_services->m_icons[0], ui::MessageBoxIcon::Question);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(dialog.ActivePageId(), 1);

        // With Yes preset, closing the window ends the dialog with IDCANCEL.
        m_services->m_bAnswerYes = true;
        dialog.close();
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), ui::IDCANCEL);
    }
}

TEST_F(StackedDialogTest, EnterIsTheActivePagesOK) {
    JournalDialog dialog(m_services, {});
    dialog.AddStackedPage(1);
    dialog.AddStackedPage(2);
    dialog.ShowPage(2);
    dialog.m_journal.clear();
    // Return runs OnOK on the active page only, which is page 2 and not page 1.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_THAT(dialog.m_journal, ElementsAre("2:ok"));
}

TEST_F(StackedDialogTest, PostedMessagesFromAnotherThreadArriveInOrderOnTheGuiThread) {
    JournalDialog dialog(m_services, {});
    dialog.AddStackedPage(1);
    JournalPage* page = dialog.Page(1);
    constexpr int kCount = 500;
    // Only the page handle crosses into the worker thread, not the page pointer.
    std::thread worker([handle = page->Handle()] {
        for (int i = 0; i < kCount; ++i) {
            // Message ids cycle through four values. For example, i = 6 posts WM_APP + 103 with
            // wParam 6 and lParam -6, which is what the check below expects at index 6.
            ui::PostPageMessage(handle, ui::WM_APP + 101 + (i % 4), static_cast<uintptr_t>(i), -i);
        }
    });
    // The worker has posted all 500 messages before delivery is awaited, so order is kept across
    // the whole queued burst.
    worker.join();
    ASSERT_TRUE(WaitFor([&] { return page->m_messages.size() >= kCount; }));
    // The wait stops at 500 or more; this check rules out extra deliveries.
    ASSERT_EQ(page->m_messages.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(page->m_messages[i].message, ui::WM_APP + 101 + (i % 4));
        EXPECT_EQ(page->m_messages[i].wParam, static_cast<uintptr_t>(i));
        EXPECT_EQ(page->m_messages[i].lParam, -i);
    }
    EXPECT_TRUE(page->m_bOnGuiThread);
}

TEST_F(StackedDialogTest, AWorkerPostingAfterTheTeardownIsRefusedEvenWhenNewPagesExist) {
    auto dialog = std::make_unique<JournalDialog>(m_services, std::vector<int>{});
    dialog->AddStackedPage(1);
    JournalPage* page = dialog->Page(1);
    // The handle is copied while the page exists; later it is used after the page is gone.
    const ui::PageHandle handle = page->Handle();
    EXPECT_TRUE(ui::IsPageHandle(handle));

    // The worker reports once while the page exists, then again after the
    // wizard has ended, as a step that outlives its page would.
    std::promise<void> tornDown;
    std::promise<bool> latePost;
    std::thread worker([handle, done = tornDown.get_future(), &latePost]() mutable {
        ui::PostPageMessage(handle, ui::WM_APP + 101, 1, 0);
        // The worker blocks here until the dialog has been destroyed, which fixes the order of the
        // second post relative to the teardown.
        done.wait();
        latePost.set_value(ui::PostPageMessage(handle, ui::WM_APP + 102, 2, 0));
    });
    // The first post is seen delivered before the teardown, so the refusal below is caused only by
    // the teardown.
    const bool delivered = WaitFor([&] { return !page->m_messages.empty(); });
    dialog.reset();
    // The worker is released only after reset() has destroyed the dialog and its pages.
    tornDown.set_value();
    worker.join();
    ASSERT_TRUE(delivered);
    // A post to a handle whose page is gone returns false.
    EXPECT_FALSE(latePost.get_future().get());
    EXPECT_FALSE(ui::IsPageHandle(handle));

    // A page made after the teardown, perhaps where the old one was, is not
    // named by the old handle.
    JournalDialog next(m_services, {});
    next.AddStackedPage(1);
    EXPECT_NE(next.Page(1)->Handle(), handle);
    std::thread stale(
        [handle] { EXPECT_FALSE(ui::PostPageMessage(handle, ui::WM_APP + 103, 3, 0)); });
    stale.join();
    // Pending events are processed, so a stale post that had slipped through would now show up in
    // m_messages.
    QCoreApplication::processEvents();
    EXPECT_TRUE(next.Page(1)->m_messages.empty());
    // The None handle is refused as well.
    EXPECT_FALSE(ui::PostPageMessage(ui::PageHandle::None, ui::WM_APP + 104, 0, 0));
}

TEST_F(StackedDialogTest, PagesRemovedWhileAWorkerPostsEndCleanly) {
    JournalDialog dialog(m_services, {});
    dialog.AddStackedPage(1);
    JournalPage* page = dialog.Page(1);
    // These counters are shared with the worker thread, so they are atomics.
    std::atomic<int> accepted = 0;
    std::atomic<bool> refused = false;
    std::atomic<bool> stop = false;
    // The worker posts without pause until its page is gone, so the removal
    // happens while posts are under way.
    std::thread worker([handle = page->Handle(), &accepted, &refused, &stop] {
        for (uintptr_t i = 0; !stop; ++i) {
            // The first refused post ends the worker; refused then tells the test that the removal
            // has reached the poster.
            if (!ui::PostPageMessage(handle, ui::WM_APP + 101 + i % 4, i, 0)) {
                refused = true;
                return;
            }
            ++accepted;
        }
    });
    // At least 10 deliveries show that posts are flowing before the pages are removed.
    const bool delivered = WaitFor([&] { return page->m_messages.size() >= 10; });
    dialog.RemoveAllPages();
    // Whatever was still queued went with the page and is never delivered.
    const bool ended = WaitFor([&] { return refused.load(); });
    // stop is set even if no post was ever refused, so the worker still exits and join cannot
    // hang.
    stop = true;
    worker.join();
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(ended);
    // Every delivered message was an accepted post, so at least 10 posts were accepted.
    EXPECT_GE(accepted.load(), 10);
}

TEST_F(StackedDialogTest, TimersReportTheirOwnIdsUntilKilled) {
    JournalDialog dialog(m_services, {});
    dialog.AddStackedPage(1);
    JournalPage* page = dialog.Page(1);
    // SetTimer returns the id it was given.
    EXPECT_EQ(page->SetTimer(7, 1), 7u);
    ASSERT_TRUE(WaitFor([&] { return page->m_timers.size() >= 2; }));
    // Only the first two ticks are checked, because more may arrive before the timer is killed.
    EXPECT_THAT(std::vector<unsigned>(page->m_timers.begin(), page->m_timers.begin() + 2),
                ElementsAre(7u, 7u));
    EXPECT_TRUE(page->KillTimer(7));
    // A second KillTimer on the same id returns false.
    EXPECT_FALSE(page->KillTimer(7));
}

TEST_F(StackedDialogTest, RemoveAllPagesEndsEveryCreatedPageInListOrder) {
    JournalDialog dialog(m_services, {});
    // Id 99 has no page, so it gets no hooks. The rest are ended in the order they were added, not
    // sorted by id.
    for (int id : {3, 1, 99, 2}) {
        dialog.AddStackedPage(id);
    }
    dialog.m_journal.clear();
    dialog.RemoveAllPages();
    // Each page receives kill before destroy, and one page is finished before the next begins.
    EXPECT_THAT(dialog.m_journal, ElementsAreArray({"3:kill", "3:destroy", "1:kill", "1:destroy",
                                                    "2:kill", "2:destroy"}));
    EXPECT_TRUE(dialog.Helpers().empty());
}

} // namespace
} // namespace ombra::test
