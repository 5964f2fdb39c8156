// One fresh installation by the real program on a real X server: the clicks
// come through the window system (xdotool moves the pointer and presses its
// button over the page's controls), and each page reached is kept as a
// picture of the server's screen. The installation itself runs against the
// testbed as the whole-install tests set it up: the update service stand-in
// in this process, a private system bus, and the product service started by
// the product installer.

#include "tests/e2e/XScreen.h"
#include "tests/install/InstallFixture.h"
#include "tests/install/SignedPackage.h"

#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/platform/ToolRunner.h"
#include "tests/removal/RemovalFixture.h"
#include "tests/support/LogLines.h"
#include "trust/EmbeddedSignature.h"

#include <QRect>
#include <QSet>

#include <gmock/gmock.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(120);
// The page width the controls' places are given for; a high-DPI window is
// wider by the factor the pages scale their controls with.
constexpr double kPageWidth = 675.0;

// A page shows its background picture, its text and its buttons; a window
// that has not been painted, or a screen without one, is a colour or two.
bool NotBlank(const QImage& picture) {
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            colours.insert(line[x]);
            if (colours.size() >= 16) {
                return true;
            }
        }
    }
    return false;
}

class XvfbRunTest : public InstallTest {
protected:
    void SetUp() override {
        const auto xvfb = FindProgram("Xvfb");
        m_xdotool = FindProgram("xdotool").value_or(fs::path());
        if (!xvfb || m_xdotool.empty()) {
            GTEST_SKIP()
                << "needs Xvfb and xdotool on the PATH (scripts/install-deps installs them)";
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "an unprivileged run would relaunch through the elevation command";
        }
        InstallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }

        // The server picks a free display number and says which once it
        // takes connections.
        ASSERT_TRUE(m_xserver.Start({xvfb->string(), "-displayfd", "1", "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp", "-noreset"}));
        const auto number = m_xserver.ReadLine(std::chrono::seconds(30));
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        m_strDisplay = ":" + *number;
        m_screen = std::make_unique<XScreen>(m_strDisplay);
        ASSERT_TRUE(m_screen->Valid()) << "cannot open " << m_strDisplay;
        m_sandbox.SetEnv("DISPLAY", m_strDisplay);
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "xcb");
        m_sandbox.SetEnv("WAYLAND_DISPLAY", std::nullopt);

        ASSERT_TRUE(PrepareInstallMachine(m_sandbox, m_pylon.BaseUrl()));
        m_sandbox.SetEnv("OMBRA_TESTBED_KVAMUI_RECORD", KvamuiRecord().string());
        // No newer setup; the removal SDK, which finds nothing to remove on
        // the fresh machine; the product's package and current definitions.
        // The pages that ask for them go on as soon as they have their
        // answers: the answers wait until the test has the pictures (the
        // progress page waits for the definitions').
        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        OfferRemovalSdk(m_pylon, SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
        m_pylon.HoldManifest("SoftwareInstaller");
        m_pylon.HoldManifest("WINNOWSDK");
        m_pylon.HoldManifest(resources::String(resources::IDS_PYLON_THREATDEF));
        OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
    }

    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            m_programs.Wait(m_pid, kBound);
        }
        if (m_bus) {
            InstallTest::TearDown();
        }
        m_screen.reset();
        m_xserver.Stop();
    }

    fs::path KvamuiRecord() const { return m_sandbox.Root() / "kvamui-starts.txt"; }
    std::string Pid() const { return std::to_string(m_pid); }

    std::string Xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{m_xdotool.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, m_sandbox.Tmp()).out;
    }

    // The wizard's window, found by its title, and where it is on the screen.
    bool FindWindow() {
        const std::string title = "^" + resources::String(resources::IDS_APP_TITLE) + "$";
        PollUntil(
            [&] {
                std::istringstream ids(Xdotool({"search", "--onlyvisible", "--name", title}));
                return static_cast<bool>(ids >> m_strWindow);
            },
            kBound);
        if (m_strWindow.empty()) {
            return false;
        }
        std::map<std::string, int> values;
        std::istringstream lines(Xdotool({"getwindowgeometry", "--shell", m_strWindow}));
        std::string line;
        while (std::getline(lines, line)) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
            }
        }
        m_window = QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
        return m_window.width() > 0 && m_window.height() > 0;
    }

    // The screen once the window shows something other than the page before
    // it, and shows it steadily: a page is painted some time after the
    // program logs its activation.
    std::optional<QImage> WaitForPicture() {
        QImage screen;
        QImage last;
        const bool shown = PollUntil(
            [&] {
                screen = m_screen->Grab();
                const QImage window = screen.copy(m_window);
                const bool steady = window == last;
                last = window;
                return steady && window != m_lastWindow && NotBlank(window);
            },
            kBound);
        if (!shown) {
            return std::nullopt;
        }
        m_lastWindow = last;
        return screen;
    }

    // Presses the mouse button over the middle of a control, given where the
    // page places it.
    void Click(const QRect& control) {
        const double scale = m_window.width() / kPageWidth;
        const int x = m_window.x() + qRound((control.x() + control.width() / 2.0) * scale);
        const int y = m_window.y() + qRound((control.y() + control.height() / 2.0) * scale);
        Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    }

    std::string LogOfRun() const {
        std::string text;
        for (const auto& message : MessagesOf(LogLines(LogPath()), Pid())) {
            text += message + "\n";
        }
        return text;
    }

    ChildProcess m_xserver;
    std::string m_strDisplay;
    std::unique_ptr<XScreen> m_screen;
    fs::path m_xdotool;
    testbed::PylonService m_pylon;
    platform::CProcessLauncher m_programs;
    pid_t m_pid = -1;
    std::string m_strWindow;
    QRect m_window;
    QImage m_lastWindow;
};

TEST_F(XvfbRunTest, AFreshInstallClickedThroughEndsWithTheProductStarted) {
    const fs::path screens = E2E_SCREENS_DIR;
    fs::remove_all(screens);
    fs::create_directories(screens);
    std::cout << "Screenshots of the pages: " << screens.string() << std::endl;

    struct Step {
        int page;
        const char* name;
        // The control clicked on the page, where the page places it; none
        // when the page goes on by itself.
        std::optional<QRect> button;
        // The manifest the page waits for, let go once the picture is taken.
        const char* answer = nullptr;
    };
    const Step steps[] = {
        {117, "check-for-updates", std::nullopt, "SoftwareInstaller"},

        // "Agree and Continue".
        {113, "welcome", QRect(415, 330, 220, 44)},
        // Nothing to remove: the page goes on once the search is done.
        {116, "removal", std::nullopt, "WINNOWSDK"},
        {104, "progress", std::nullopt, "ThreatDef"},
        // "Continue to Ombra".
        {106, "finish", QRect(435, 462, 200, 44)},
    };

    const auto pid = m_programs.Start(INSTALL_OMBRA_EXE, {}, nullptr);
    ASSERT_TRUE(pid);
    m_pid = *pid;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(WaitForLogLine(LogPath(), Pid(),
                                   "Page " + std::to_string(step.page) + " activated.", kBound))
            << LogOfRun();
        if (m_strWindow.empty()) {
            ASSERT_TRUE(FindWindow())
                << "no visible window titled " << resources::String(resources::IDS_APP_TITLE);
        }
        const auto screen = WaitForPicture();
        ASSERT_TRUE(screen) << "the window never showed the page, or showed it blank";
        const fs::path file = screens / (std::to_string(step.page) + "-" + step.name + ".png");
        ASSERT_TRUE(screen->save(QString::fromStdString(file.string()), "PNG")) << file;
        if (step.answer) {
            m_pylon.ReleaseManifest(step.answer);
        }
        if (step.button) {
            Click(*step.button);
        }
    }
    EXPECT_EQ(m_programs.Wait(m_pid, kBound), 0) << LogOfRun();
    m_pid = -1;
    EXPECT_TRUE(fs::exists(m_sandbox.SystemRoot() / "opt/Ombra/kvamui"));
    EXPECT_THAT(ReadFile(KvamuiRecord()), HasSubstr("\n")) << "the product window was not started";
}

} // namespace
} // namespace ombra::test
