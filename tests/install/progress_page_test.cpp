// The progress page's phase machine driven tick by tick: demo mode, the
// progress model, the service's definitions and scan events, and where the
// page goes when it is done.

#include "tests/install/InstallFixture.h"

#include "resources/StringTable.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageProgress.h"
#include "worker/InstallSteps.h"

#include <QLabel>

#include <cmath>

namespace ombra::test {
namespace {

using ui::CPageProgress;

class ProgressPageTest : public InstallTest {
protected:
    // The wizard opened on the progress page: showing it starts the work
    // (phase 1) unless the run is a demo. Tests that drive the phases
    // themselves stop the page's own timer and its moving on at each change
    // of phase, and tick it by hand.
    CPageProgress* Open(bool keepTimer = false) {
        m_app->m_nStartPage = 3;
        m_dialog = MakeDialog();
        m_dialog->show();
        auto* page = dynamic_cast<CPageProgress*>(m_dialog->GetPage(ui::IDD_PROGRESS));
        if (page && !keepTimer) {
            page->KillTimer(CPageProgress::kTimerId);
            page->SetEventDriven(false);
        }
        return page;
    }

    std::string Text(int id) const {
        return m_dialog->GetPage(ui::IDD_PROGRESS)->GetDlgItemText(id);
    }

    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
};

TEST_F(ProgressPageTest, DemoStaysInItsPhaseWithTheBarAtZero) {
    m_app->m_nDemo = 2;
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(m_dialog->HasCloseBox());
    for (int tick = 0; tick < 5; ++tick) {
        page->OnTimer(CPageProgress::kTimerId);
        EXPECT_EQ(page->Phase(), CPageProgress::kDemo);
        EXPECT_EQ(page->ProgressPosition(), 0);
    }
    EXPECT_FALSE(page->m_bRestartNeeded);
    EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_PROGRESS);
    // No worker step was started: the first row was never completed.
    EXPECT_EQ(Text(CPageProgress::IDC_STEP_STATUS_FIRST + 1), "In progress");
    EXPECT_EQ(Text(CPageProgress::IDC_STATUS), "Starting installation...");
}

TEST_F(ProgressPageTest, ABusyPhaseCreepsTowardsTheEndWithoutReachingIt) {
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    auto fields = page->Fields();
    page->SetPhase(CPageProgress::kDefsApplying);
    fields->m_dOffset = 0;
    fields->m_dSpan = 100;
    fields->m_dRemaining = 100;
    for (int tick = 1; tick <= 200; ++tick) {
        page->OnTimer(CPageProgress::kTimerId);
        const int expected = static_cast<int>(100.0 - 100.0 * std::pow(0.97, tick));
        // The product of the factors may round either way at a boundary.
        EXPECT_NEAR(page->ProgressPosition(), expected, 1) << "tick " << tick;
        EXPECT_LT(page->ProgressPosition(), 100);
    }
}

TEST_F(ProgressPageTest, StepRowsMoveOnAndTheStatusLineChanges) {
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    // Row 3 ("Getting latest Ombra") done, row 4 ("Installing Ombra") in progress.
    page->CompleteStepRow(3);
    EXPECT_EQ(Text(CPageProgress::IDC_STEP_STATUS_FIRST + 2), "Done");
    EXPECT_EQ(Text(CPageProgress::IDC_STEP_STATUS_FIRST + 3), "In progress");
    EXPECT_EQ(page->GetDlgItem(CPageProgress::IDC_STEP_FIRST + 3)->font(), page->TitleFont());
    EXPECT_EQ(page->GetDlgItem(CPageProgress::IDC_STEP_FIRST + 2)->font(), page->TextFont());
    // The last row has no row after it.
    page->CompleteStepRow(6);
    EXPECT_EQ(Text(CPageProgress::IDC_STEP_STATUS_FIRST + 5), "Done");
    page->SetStatusLine("Scanning running programs...");
    EXPECT_EQ(page->StatusLine(), "Scanning running programs...");
}

// The scan's states: progress states keep the page waiting, any other state
// ends the scan, and only 107 and 111 count as success.
TEST_F(ProgressPageTest, ScanStatesEndTheScanAsTheyShould) {
    struct Case {
        int state;
        bool final;
        const char* outcome;
    };
    const Case cases[] = {{0, false, ""},
                          {7, false, ""},
                          {108, false, ""},
                          {109, false, ""},
                          {114, false, ""},
                          {117, false, ""},
                          {118, false, ""},
                          {107, true, "Scan succeeded"},
                          {111, true, "Scan succeeded"},
                          {8, true, "Scan failed"},
                          {112, true, "Scan failed"},
                          {-1, true, "Scan failed"}};
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        page->SetPhase(CPageProgress::kScanRunning);
        const size_t before = Log().size();
        page->ScanProgressStateCB(c.state, true);
        const std::string state = "Scanner state=<" + std::to_string(c.state) + ">";
        ASSERT_TRUE(WaitFor([&] { return Log().find(state, before) != std::string::npos; }));
        if (c.final) {
            ASSERT_TRUE(WaitFor([&] { return page->Phase() == CPageProgress::kDone; }));
            const std::string log = Log().substr(before);
            EXPECT_NE(log.find("Scan is complete"), std::string::npos);
            EXPECT_NE(log.find(c.outcome), std::string::npos);
        } else {
            // Let any message that was posted be handled before looking.
            WaitFor([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_EQ(page->Phase(), CPageProgress::kScanRunning);
            EXPECT_EQ(Log().find("Scan is complete", before), std::string::npos);
        }
    }
}

// A first scan that cannot be started sends no event: the page does not
// wait for one but ends as after a failed scan.
TEST_F(ProgressPageTest, AScanThatCannotStartDoesNotHoldThePage) {
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    page->SetPhase(CPageProgress::kStartScan);
    page->OnTimer(CPageProgress::kTimerId);
    EXPECT_EQ(page->Phase(), CPageProgress::kDone);
    EXPECT_EQ(page->StatusLine(), "Scanning running programs...");
    EXPECT_TRUE(Logged("Scan failed"));
}

// The service's report on the definitions update, with the real service
// stand-in answering the questions about the definitions it holds.
TEST_F(ProgressPageTest, DefinitionsReportsDecideBetweenScanAndFailure) {
    StartService();
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->EnsureConnection(), nullptr);
    WriteFile(m_state / "DefVersion", "4711 2026-12-01");
    WriteFile(m_state / "DefFresh", "1");
    struct Case {
        int status;
        int phase;
        const char* line;
    };
    const Case cases[] = {
        {3, CPageProgress::kDefsApplied, "Update Complete. Definitions are fresh."},
        {4, CPageProgress::kDefsApplied, "No update available. Definitions are up to date."},
        {2, CPageProgress::kFailed, "Update Failed."},
        {7, CPageProgress::kFailed, "Update Failed."},
        {100, CPageProgress::kFailed, "Update Failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        page->Fields()->m_csInstallFailedMessage.clear();
        page->SetPhase(CPageProgress::kDefsApplying);
        const size_t before = Log().size();
        page->ThreatDefMergeCB(0, c.status, 3, 3);
        ASSERT_TRUE(WaitFor([&] { return page->Phase() == c.phase; }));
        const std::string log = Log().substr(before);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.phase == CPageProgress::kDefsApplied) {
            EXPECT_NE(log.find("Updated the Definition files. Current version is [4711]."),
                      std::string::npos);
            EXPECT_TRUE(page->Fields()->m_csInstallFailedMessage.empty());
        } else {
            EXPECT_NE(log.find("Unable to update the Definitions. Current definitions vresion is "
                               "[4711]."),
                      std::string::npos);
            EXPECT_EQ(page->Fields()->m_csInstallFailedMessage,
                      "Unable to update the definitions, no scan will be performed.");
        }
    }
    // A progress report only logs which package is being applied.
    page->SetPhase(CPageProgress::kDefsApplying);
    page->ThreatDefMergeCB(0, 1, 3, 2);
    ASSERT_TRUE(WaitFor([&] { return Logged("Applying definitions package [2] of [3]."); }));
    EXPECT_EQ(page->Phase(), CPageProgress::kDefsApplying);
}

// Only the update the page waits for moves it: a report that comes in
// another phase (a service that reconnected and reports again) changes
// nothing, least of all after the install is done.
class ProgressPageMendsTest : public ProgressPageTest {};

TEST_F(ProgressPageMendsTest, DefinitionsReportsOutsideTheirPhaseAreIgnored) {
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    const int phases[] = {CPageProgress::kDefsReady, CPageProgress::kStartScan,
                          CPageProgress::kScanRunning, CPageProgress::kDone};
    for (int phase : phases) {
        for (int status : {2, 3}) {
            SCOPED_TRACE(std::to_string(phase) + "/" + std::to_string(status));
            page->Fields()->m_csInstallFailedMessage.clear();
            page->SetPhase(phase);
            const size_t before = Log().size();
            page->ThreatDefMergeCB(0, status, 3, 3);
            const std::string ignored =
                "A definitions report in phase " + std::to_string(phase) + " is ignored.";
            ASSERT_TRUE(WaitFor([&] { return Log().find(ignored, before) != std::string::npos; }));
            EXPECT_EQ(page->Phase(), phase);
            EXPECT_TRUE(page->Fields()->m_csInstallFailedMessage.empty());
        }
    }
}

// A failure reaches the page-done message two ticks later (13, then 14),
// and the page then fills and shows the error page.
TEST_F(ProgressPageTest, NothingToInstallLeavesThroughTheErrorPage) {
    struct Case {
        int installedProduct;
        const char* title;
        bool supportLink;
    };
    const Case cases[] = {{405, "Good News!", false}, {0, "There is a problem.", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installedProduct);
        m_app->m_nInstalledProductCode = c.installedProduct;
        CPageProgress* page = Open();
        ASSERT_NE(page, nullptr);
        page->SetPhase(CPageProgress::kPackageReady);
        page->OnTimer(CPageProgress::kTimerId);
        EXPECT_EQ(page->Phase(), CPageProgress::kFailed);
        EXPECT_TRUE(page->m_bDownloadFailed);
        EXPECT_FALSE(page->m_bRestartNeeded);
        EXPECT_TRUE(Logged("Currently installed version is current. Nothing to do."));
        page->OnTimer(CPageProgress::kTimerId);
        EXPECT_EQ(page->Phase(), CPageProgress::kLeaving);
        EXPECT_EQ(m_dialog->ActivePageId(), ui::IDD_PROGRESS);
        page->OnTimer(CPageProgress::kTimerId);
        ASSERT_TRUE(WaitFor([&] { return m_dialog->ActivePageId() == ui::IDD_ERROR; }));
        auto* error = dynamic_cast<ui::CPageError*>(m_dialog->GetPage(ui::IDD_ERROR));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->GetDlgItemText(ui::CPageError::IDC_TITLE), c.title);
        EXPECT_EQ(error->GetDlgItem(ui::CPageError::IDC_SUPPORT_LINK)->isVisible(), c.supportLink);
        // The download-failed texts win over the failure message.
        EXPECT_EQ(error->Detail().find("installer download"), std::string::npos);
        EXPECT_TRUE(m_dialog->HasCloseBox());
        m_dialog.reset();
    }
}

TEST_F(ProgressPageTest, AFailureMessageIsShownOnTheErrorPage) {
    CPageProgress* page = Open();
    ASSERT_NE(page, nullptr);
    page->Fields()->m_csInstallFailedMessage = "Your installation failed trying to run: x.";
    page->SetPhase(CPageProgress::kFailed);
    page->OnTimer(CPageProgress::kTimerId);
    page->OnTimer(CPageProgress::kTimerId);
    ASSERT_TRUE(WaitFor([&] { return m_dialog->ActivePageId() == ui::IDD_ERROR; }));
    auto* error = dynamic_cast<ui::CPageError*>(m_dialog->GetPage(ui::IDD_ERROR));
    EXPECT_EQ(error->GetDlgItemText(ui::CPageError::IDC_SUBTITLE),
              "Ombra installation cannot continue.");
    EXPECT_EQ(error->Detail(), "Your installation failed trying to run: x.\n\nThe setup's log: " +
                                   LogPath().string());
    EXPECT_TRUE(Logged("Error occurred during transfer. Message displayed: Your installation "
                       "failed trying to run: x."));
}

} // namespace
} // namespace ombra::test
