// Start-up runs the wizard modally on the page the command line selects.
#include "tests/ui/UiFixture.h"
#include "ui/QtAppShell.h"

#include <QApplication>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace ombra::test {
namespace {

class StartupTest : public SandboxTest {
protected:
    StartupTest() {
        TestApplication();
        ui::SetHighDpiOverride(false);
    }
    ~StartupTest() override { ui::SetHighDpiOverride(std::nullopt); }
};

TEST_F(StartupTest, InitInstanceRunsTheWizardOnTheStartPage) {
    struct Case {
        std::vector<std::string> args;
        int page; // 0: the wizard has no page to show and ends at once
    };
    const Case cases[] = {
        {{"/SKIPCHECK"}, ui::IDD_WELCOME},
        {{"/PAGE", "2"}, ui::IDD_LICENSE},
        {{"/PAGE", "7"}, ui::IDD_ERROR},
        {{"/Finish"}, ui::IDD_FINISH},
        // An updater has no removal page.
        {{"/U", "/PAGE", "10"}, 0},
    };
    for (const Case& c : cases) {
        static int argc = 1;
        static char name[] = "InstallOmbra";
        static char* argv[] = {name, nullptr};
        auto shell = std::make_shared<ui::CQtAppShell>(argc, argv);
        CAppServices services = CAppServices::Linux(shell);
        services.drives = std::make_shared<UiDrives>();
        services.system = std::make_shared<UiSystem>();
        CInstallOmbraApp app(std::move(services), c.args);

        int shownPage = -1;
        bool pageVisible = false;
        bool checked = false;
        // Runs inside the wizard's modal loop, then ends it. The timer ends
        // with this case, so it never outlives what it looks at.
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* dialog = dynamic_cast<ui::CInstallOmbraDlg*>(QApplication::activeModalWidget());
            if (!dialog) {
                return;
            }
            timer.stop();
            checked = true;
            shownPage = dialog->ActivePageId();
            const ui::TStackedPage* page = dialog->GetPage(shownPage);
            pageVisible = page && page->isVisible();
            dialog->EndDialog(0);
        });
        if (c.page != 0) {
            timer.start();
        }
        EXPECT_FALSE(app.InitInstance());
        app.ExitInstance();
        if (c.page != 0) {
            ASSERT_TRUE(checked) << c.args[0];
            EXPECT_EQ(shownPage, c.page) << c.args[0];
            EXPECT_TRUE(pageVisible) << c.args[0];
        }
    }
}

// Without a display the program says so, and how to install without one,
// instead of a message about a library this platform does not have.
class StartupMendsTest : public StartupTest {};

TEST_F(StartupMendsTest, WithoutADisplayTheShellSaysSoAndNamesTheUnattendedMode) {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        m_sandbox.SetEnv(variable, std::nullopt);
    }
    static int argc = 1;
    static char name[] = "InstallOmbra";
    static char* argv[] = {name, nullptr};
    ui::CQtAppShell shell(argc, argv);
    EXPECT_FALSE(shell.Initialise());
    EXPECT_THAT(shell.InitialiseFailure(), ::testing::HasSubstr("none"));
    EXPECT_THAT(shell.InitialiseFailure(), ::testing::HasSubstr("InstallOmbra /QUIET"));
    EXPECT_THAT(shell.InitialiseFailure(), ::testing::Not(::testing::HasSubstr("OLE")));

    // With a display it has nothing to say.
    m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
    ui::CQtAppShell ready(argc, argv);
    EXPECT_TRUE(ready.Initialise());
    EXPECT_EQ(ready.InitialiseFailure(), "");
}

} // namespace
} // namespace ombra::test
