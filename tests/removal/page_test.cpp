// The removal page in the wizard (offscreen), with its real worker threads,
// the testbed update service and the removal SDK stand-in.
#include "app/AppCommandLine.h"
#include "platform/Process.h"
#include "resources/StringTable.h"
#include "tests/removal/RemovalFixture.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageRequirements.h"
#include "ui/pages/PageWinnow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

class RemovalPageTest : public RemovalTest {
protected:
    // A step still running would outlive the run state it works on.
    ~RemovalPageTest() override {
        if (m_dialog && m_page) {
            EXPECT_TRUE(WaitFor([&] { return m_page->m_pWorker.expired(); }));
        }
    }

    // The wizard on the removal page, as a run that reaches it starts it.
    void OpenOnRemovalPage() {
        m_app->m_nStartPage = CInstallOmbraApp::kPageRemoval;
        m_dialog = MakeDialog();
        m_page = dynamic_cast<ui::CPageWinnow*>(m_dialog->GetPage(ui::IDD_WINNOW));
        ASSERT_NE(m_page, nullptr);
        // The installation page these tests end on stays there for its first
        // tick, so that they see it before it moves on.
        auto* progress = dynamic_cast<ui::CPageProgress*>(m_dialog->GetPage(ui::IDD_PROGRESS));
        ASSERT_NE(progress, nullptr);
        progress->SetEventDriven(false);
    }

    // The requirements page took over the programs the final check found.
    bool RequirementsShowsPrograms() const {
        auto* page = dynamic_cast<ui::CPageRequirements*>(m_dialog->GetPage(ui::IDD_REQUIREMENTS));
        return page != nullptr && page->m_bIncompatibleState;
    }

    bool WaitForPage(int pageId) {
        return WaitFor([&] { return m_dialog->ActivePageId() == pageId; });
    }
    bool WaitForPrompt() {
        return WaitFor([&] { return m_page->PageState() == ui::CPageWinnow::kPrompt; });
    }

    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        auto* list = m_page->Item<QListWidget>(ui::CPageWinnow::IDC_PRODUCT_LIST);
        for (int i = 0; i < list->count(); ++i) {
            names.push_back(list->item(i)->text().toStdString());
        }
        return names;
    }
    std::string ButtonText() const {
        return m_page->Item<QPushButton>(ui::CPageWinnow::IDC_REMOVE)->text().toStdString();
    }

    std::unique_ptr<ui::CInstallOmbraDlg> m_dialog;
    ui::CPageWinnow* m_page = nullptr;
};

// ---- Ways out without a list ----

struct LeaveCase {
    const char* what;
    std::function<void(RemovalTest&, testbed::PylonService&)> prepare;
    int page;
    const char* line;
};

void PrintTo(const LeaveCase& c, std::ostream* out) {
    *out << c.what;
}

class RemovalPageLeaves : public RemovalPageTest,
                          public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(RemovalPageLeaves, WithoutShowingTheList) {
    GetParam().prepare(*this, m_service);
    OpenOnRemovalPage();
    ASSERT_TRUE(WaitForPage(GetParam().page)) << "active page " << m_dialog->ActivePageId();
    EXPECT_TRUE(Logged(GetParam().line));
    EXPECT_FALSE(Logged("Configuring WINNOW page for prompt."));
    EXPECT_EQ(RequirementsShowsPrograms(), GetParam().page == ui::IDD_REQUIREMENTS);
}

INSTANTIATE_TEST_SUITE_P(
    Removal, RemovalPageLeaves,
    ::testing::Values(
        LeaveCase{"DownloadFails",
                  [](RemovalTest& t, testbed::PylonService& service) {
                      t.Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
                      testbed::PackageFault fault;
                      fault.status = 404;
                      service.SetPackageFault("WinnowSdk.zip", fault);
                  },
                  ui::IDD_PROGRESS, "WINNOW download failed.  Move to next page."},
        LeaveCase{"NoSdkOffered",
                  [](RemovalTest&, testbed::PylonService& service) {
                      service.SetManifest(-1, "WINNOWSDK", "*", testbed::BuildManifest({}));
                      service.SetManifest(-1, "WINNOWDefXML", "*", testbed::BuildManifest({}));
                  },
                  ui::IDD_PROGRESS, "WINNOW download failed.  Move to next page."},
        LeaveCase{"NothingFound",
                  [](RemovalTest& t, testbed::PylonService&) {
                      t.Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
                  },
                  ui::IDD_PROGRESS,
                  "WINNOW scan succeeded and no products were found.  Move to next page."},
        // The products are still there, so the incompatible-programs check
        // finds them.
        LeaveCase{"ScanFails",
                  [](RemovalTest& t, testbed::PylonService&) {
                      t.AddKnownProducts();
                      t.Serve(SdkPackage(),
                              DefinitionsPackage(DefinitionsFor(false, "fail scan\n")));
                  },
                  ui::IDD_REQUIREMENTS, "WINNOW scan failed.  Move to next page."}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return info.param.what; });

// ---- Removal ----

TEST_F(RemovalPageTest, TwoProductsAreListedAndRemovedWithoutRestartThenTheRequirementsPage) {
    AddKnownProducts();
    AddUnknownIncompatible();
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
    OpenOnRemovalPage();
    ASSERT_TRUE(WaitForPrompt());
    EXPECT_EQ(Listed(), (std::vector<std::string>{kEntryName, kPackageName}));
    EXPECT_EQ(ButtonText(), resources::String(300));
    EXPECT_FALSE(m_page->GetDlgItem(ui::CPageWinnow::IDC_UNINSTALL_LINK)->isHidden());
    EXPECT_TRUE(m_page->GetDlgItem(ui::CPageWinnow::IDC_PROGRESS)->isHidden());
    EXPECT_EQ(m_page->GetDlgItemText(ui::CPageWinnow::IDC_REMOVE_TEXT), resources::String(305));

    m_dialog->OK();
    ASSERT_TRUE(WaitForPage(ui::IDD_REQUIREMENTS)) << "active page " << m_dialog->ActivePageId();
    EXPECT_FALSE(EntryPresent());
    EXPECT_FALSE(PackagePresent());
    EXPECT_FALSE(SdkInstalled());
    EXPECT_TRUE(RequirementsShowsPrograms());
    EXPECT_EQ(m_app->m_mapIncompatiblePrograms.count(kUnknownName), 1u);
    EXPECT_EQ(m_app->m_mapIncompatiblePrograms.count(kEntryName), 0u);
    EXPECT_EQ(m_app->m_nRestartReason, 0);
    EXPECT_TRUE(Logged("Successfully loaded WINNOW scan results.  Adding 2 products to "
                       "the list."));
    EXPECT_TRUE(Logged("WINNOW boot actions succeeded and no actions were taken.  "
                       "Perform post boot actions."));
    EXPECT_TRUE(Logged("WINNOW post boot actions succeeded and actions were taken.  "
                       "Move to next page."));
}

TEST_F(RemovalPageTest, RemovalNeedingARestartHandsOverAndTheRestartedRunFinishesIt) {
    AddKnownProducts();
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(true)));
    OpenOnRemovalPage();
    ASSERT_TRUE(WaitForPrompt());
    m_dialog->OK();
    ASSERT_TRUE(WaitForPage(ui::IDD_RESTART)) << "active page " << m_dialog->ActivePageId();
    EXPECT_EQ(m_app->m_nRestartReason, 1);
    // Nothing is removed before the restart, and the SDK stays installed.
    EXPECT_TRUE(EntryPresent());
    EXPECT_TRUE(SdkInstalled());
    EXPECT_TRUE(Logged("WINNOW boot actions succeeded and actions were taken.  Move to "
                       "Restart page."));
    m_dialog.reset();

    // The next logon starts the program with the restart command's options.
    const size_t downloads = m_service.PackageRequests().size();
    CAppCommandLine command(m_app->m_strDefaultInstallPath);
    command.Parse(platform::SplitCommandLine(" /Page 10 /R"));
    ASSERT_TRUE(m_app->_ProcessCommandLine(command));
    ASSERT_TRUE(m_app->m_bRestarting);
    OpenOnRemovalPage();
    EXPECT_EQ(m_page->PageState(), ui::CPageWinnow::kCleanAfterReboot);
    ASSERT_TRUE(WaitForPage(ui::IDD_PROGRESS)) << "active page " << m_dialog->ActivePageId();
    EXPECT_FALSE(EntryPresent());
    EXPECT_FALSE(PackagePresent());
    EXPECT_FALSE(SdkInstalled());
    EXPECT_EQ(m_service.PackageRequests().size(), downloads) << "downloaded again";
    EXPECT_TRUE(Logged("WINNOW post-boot flag set.  Set state to CleanAfterReboot."));
}

TEST_F(RemovalPageTest, ManualUninstallTurnsTheButtonIntoContinueAndScansAgain) {
    AddKnownProducts();
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
    const fs::path out = m_sandbox.Tmp() / "programs-manager.out";
    m_sandbox.SetEnv("OMBRA_TEST_CHILD_OUT", out.string());
    m_store.SetString(platform::Hive::Machine, m_app->ProgramKey(),
                      ui::CPageWinnow::kProgramsManagerValue,
                      platform::QuoteArgument(TEST_CHILD_EXE) + " --installed \"two words\"");
    OpenOnRemovalPage();
    ASSERT_TRUE(WaitForPrompt());

    m_page->SendCommand(ui::CPageWinnow::IDC_UNINSTALL_LINK);
    EXPECT_EQ(ButtonText(), resources::String(301));
    EXPECT_EQ(m_page->GetDlgItemText(ui::CPageWinnow::IDC_STATUS), resources::String(302));
    EXPECT_TRUE(m_page->GetDlgItem(ui::CPageWinnow::IDC_REMOVE_TEXT)->isHidden());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("two words\n") != std::string::npos; }));
    EXPECT_EQ(ReadFile(out), "argc=2\n--installed\ntwo words\n");

    // The user removes the products by hand, then presses Continue.
    m_store.DeleteKey(platform::Hive::Machine,
                      std::string(CVInstallHelper::kUninstallKey) + "\\" + kEntrySubkey);
    WriteDpkgStatus(m_sandbox.SystemRoot(), "");
    m_dialog->OK();
    ASSERT_TRUE(WaitForPage(ui::IDD_PROGRESS)) << "active page " << m_dialog->ActivePageId();
    EXPECT_EQ(ButtonText(), resources::String(300));
    EXPECT_TRUE(Logged("WINNOW scan succeeded and no products were found."));
    EXPECT_FALSE(Logged("Starting WINNOW boot actions"));
}

// A results document that is not well-formed leaves the list empty; the
// removal still goes ahead on the scan's count, and its failure leads on.
TEST_F(RemovalPageTest, ResultsDocumentThatIsNotWellFormedTakesTheFailurePath) {
    AddKnownProducts();
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false, "results malformed\n")));
    OpenOnRemovalPage();
    ASSERT_TRUE(WaitForPrompt());
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(Logged("Failed to load WINNOW scan results.  List will be empty.  Path=<" +
                       m_page->m_strResultsPath + ">, ErrorCode=<"));

    m_dialog->OK();
    ASSERT_TRUE(WaitForPage(ui::IDD_REQUIREMENTS)) << "active page " << m_dialog->ActivePageId();
    EXPECT_TRUE(Logged("WINNOW boot actions failed.  Move to next page."));
    EXPECT_TRUE(EntryPresent());
}

TEST_F(RemovalPageTest, EscapeWhileScanningEndsTheWizardWithoutAsking) {
    AddKnownProducts();
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
    OpenOnRemovalPage();
    QSignalSpy finished(m_dialog.get(), &QDialog::finished);
    ASSERT_TRUE(WaitFor([&] { return m_page->PageState() == ui::CPageWinnow::kScan; }));
    m_dialog->Cancel();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().front().toInt(), 0);
    EXPECT_TRUE(m_services->m_messages.empty()) << "the wizard asked before closing";
}

// ---- Reading the results document ----

// Refuses the first opens of a file, as a program that holds the file open
// without sharing it does, and lets every later open through. The reader
// waits in open() until the gate has answered, so no timing is involved.
class OpenGate {
public:
    OpenGate(const fs::path& file, int denials) : m_denials(denials) {
        m_fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fd < 0 || ::pipe2(m_stop, O_CLOEXEC) != 0 ||
            ::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            m_error = errno;
            return;
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~OpenGate() {
        if (m_thread.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_fd, m_stop[0], m_stop[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // 0 when the gate watches the file, else why it cannot.
    int Error() const { return m_error; }
    int Denied() const { return m_denied.load(); }

private:
    void Serve() {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0) {
                continue;
            }
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if ((event->mask & FAN_OPEN_PERM) != 0) {
                    const bool deny = m_denied.load() < m_denials;
                    fanotify_response response{event->fd,
                                               static_cast<__u32>(deny ? FAN_DENY : FAN_ALLOW)};
                    // Counted before the answer lets the reader go on.
                    m_denied += deny ? 1 : 0;
                    (void)!::write(m_fd, &response, sizeof response);
                }
                if (event->fd >= 0) {
                    ::close(event->fd);
                }
            }
        }
    }

    int m_denials;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    int m_error = 0;
    std::atomic<int> m_denied{0};
    std::thread m_thread;
};

constexpr const char* kTwoProducts =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Winnow SchemaVersion=\"1\"><Products>"
    "<Product Name=\"Shieldwall Antivirus\"><InstallCheck/></Product>"
    "<Product Name=\"GrimGuard Internet Security\"><InstallCheck/></Product>"
    "</Products></Winnow>\n";

TEST_F(RemovalPageTest, LockedResultsDocumentIsReadOnALaterAttempt) {
    m_dialog = MakeDialog();
    m_page = dynamic_cast<ui::CPageWinnow*>(m_dialog->GetPage(ui::IDD_WINNOW));
    ASSERT_NE(m_page, nullptr);
    const fs::path results = m_sandbox.Root() / "WinnowResults.xml";
    WriteFile(results, kTwoProducts);
    m_page->m_strResultsPath = results.string();

    struct Case {
        int denials;
        size_t listed;
        const char* line;
    };
    // Five attempts in all: a document held through all of them is not read.
    const Case cases[] = {
        {1, 2, "Successfully loaded WINNOW scan results.  Adding 2 products to the list."},
        {4, 2, "Successfully loaded WINNOW scan results.  Adding 2 products to the list."},
        {5, 0, "Failed to load WINNOW scan results.  List will be empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.denials);
        OpenGate gate(results, c.denials);
        if (gate.Error() != 0) {
            GTEST_SKIP() << "the file cannot be held locked here: " << std::strerror(gate.Error());
        }
        const size_t logged = Log().size();
        m_page->LoadProgramList();
        EXPECT_EQ(gate.Denied(), c.denials);
        EXPECT_EQ(Listed().size(), c.listed);
        EXPECT_THAT(Log().substr(logged), HasSubstr(c.line));
    }
}

} // namespace
} // namespace ombra::test
