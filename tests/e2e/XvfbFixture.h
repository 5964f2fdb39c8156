#pragma once

// A fresh machine on a real X server for whole installs by the real program:
// Xvfb (its display number picked by the server), xdotool for the person's
// pointer and keys, and the testbed as the whole-install tests set it up:
// the update service stand-in in this process offering no newer setup, the
// removal SDK (which finds nothing to remove), the product's package and
// current definitions; a private system bus, and the product service
// started by the product installer.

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

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ombra::test {

namespace fs = std::filesystem;

inline constexpr auto kBound = std::chrono::seconds(120);
// The page width the controls' places are given for; a high-DPI window is
// wider by the factor the pages scale their controls with.
inline constexpr double kPageWidth = 675.0;

// A page shows its background picture, its text and its buttons; a window
// that has not been painted, or a screen without one, is a colour or two.
inline bool NotBlank(const QImage& picture) {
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

class XvfbInstallTest : public InstallTest {
protected:
    // The screen the server shows, "WIDTHxHEIGHTxDEPTH".
    virtual std::string ScreenSize() const { return "1024x768x24"; }
    // The wizard's display: Xvfb, or a Wayland compositor instead.
    virtual bool Wayland() const { return false; }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "an unprivileged run would relaunch through the elevation command";
        }
        const auto server = FindProgram(Wayland() ? "weston" : "Xvfb");
        m_xdotool = FindProgram("xdotool").value_or(fs::path());
        if (!server || (!Wayland() && m_xdotool.empty())) {
            GTEST_SKIP() << "needs " << (Wayland() ? "weston" : "Xvfb and xdotool")
                         << " on the PATH (scripts/install-deps installs them)";
        }
        if (Wayland() ? !StartCompositor(*server) : !StartXServer(*server)) {
            return;
        }
        InstallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(PrepareInstallMachine(m_sandbox, m_pylon.BaseUrl()));
        m_sandbox.SetEnv("OMBRA_TESTBED_KVAMUI_RECORD", KvamuiRecord().string());
        // No newer setup; the removal SDK, which finds nothing to remove on
        // the fresh machine; the product's package and current definitions.
        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        OfferRemovalSdk(m_pylon, SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
        OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
    }

    // Xvfb, whose display the wizard and the test's tools use; false (the
    // test skipped or failed) when it cannot start.
    bool StartXServer(const fs::path& xvfb) {
        // The server picks a free display number and says which once it
        // takes connections.
        if (!m_xserver.Start({xvfb.string(), "-displayfd", "1", "-screen", "0", ScreenSize(),
                              "-nolisten", "tcp", "-noreset"})) {
            ADD_FAILURE() << "Xvfb did not start";
            return false;
        }
        const auto number = m_xserver.ReadLine(std::chrono::seconds(30));
        if (!number || number->empty()) {
            ADD_FAILURE() << "Xvfb did not start";
            return false;
        }
        m_strDisplay = ":" + *number;
        m_screen = std::make_unique<XScreen>(m_strDisplay);
        if (!m_screen->Valid()) {
            ADD_FAILURE() << "cannot open " << m_strDisplay;
            return false;
        }
        m_sandbox.SetEnv("DISPLAY", m_strDisplay);
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "xcb");
        m_sandbox.SetEnv("WAYLAND_DISPLAY", std::nullopt);
        return true;
    }

    // A headless Wayland compositor, its socket in the sandbox's runtime
    // folder; no X server at all.
    bool StartCompositor(const fs::path& weston) {
        const std::string socket = "ombra-wayland-test";
        const fs::path log = m_sandbox.Root() / "weston.log";
        if (!m_xserver.Start({weston.string(), "--backend=headless-backend.so",
                              "--socket=" + socket, "--idle-time=0", "--log=" + log.string()}) ||
            !PollUntil([&] { return fs::exists(m_sandbox.RuntimeDir() / socket); },
                       std::chrono::seconds(30))) {
            ADD_FAILURE() << "weston did not start:\n" << ReadFile(log);
            return false;
        }
        m_sandbox.SetEnv("DISPLAY", std::nullopt);
        m_sandbox.SetEnv("WAYLAND_DISPLAY", socket);
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "wayland");
        return true;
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

    // The wizard ended with 0, the product is installed and its window was
    // started.
    void ExpectTheProductInstalledAndStarted() {
        EXPECT_EQ(m_programs.Wait(m_pid, kBound), 0) << LogOfRun();
        m_pid = -1;
        EXPECT_TRUE(fs::exists(m_sandbox.SystemRoot() / "opt/Ombra/kvamui"));
        EXPECT_NE(ReadFile(KvamuiRecord()).find('\n'), std::string::npos)
            << "the product window was not started";
    }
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

    // The X server or the compositor.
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

} // namespace ombra::test
