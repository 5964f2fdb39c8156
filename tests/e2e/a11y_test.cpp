// Whole fresh installs by people who do not use the mouse: through the
// accessibility bus alone, as a screen reader drives the wizard (on an X
// server, on a screen scaled by two, and natively under Wayland), and with
// the keyboard alone.

#include "tests/e2e/XvfbFixture.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Each;
using ::testing::IsEmpty;

namespace ombra::test {
namespace {

// The system's Python, which has the AT-SPI bindings.
constexpr const char* kPython = "/usr/bin/python3";

// The lines the driver wrote that begin with a word.
std::vector<std::string> Said(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind(word + " ", 0) == 0 || line == word) {
            found.push_back(line);
        }
    }
    return found;
}

// The wizard on a display of its own and a session bus of its own, with the
// accessibility bus switched on as a screen reader switches it on.
class AccessibleInstallA11yTest : public XvfbInstallTest {
protected:
    // How many times larger the wizard draws everything; its own choice
    // when none.
    virtual std::optional<std::string> ScaleFactor() const { return std::nullopt; }

    void SetUp() override {
        if (RunTool({kPython, "-c", "import pyatspi"}, "/tmp").exitCode != 0) {
            GTEST_SKIP() << "needs python3-pyatspi (scripts/install-deps installs it)";
        }
        XvfbInstallTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The session bus starts the accessibility bus when it is first
        // asked for; both live in the sandbox's runtime folder.
        ASSERT_TRUE(m_sessionBus.Start(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}));
        const auto address = m_sessionBus.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(address && !address->empty()) << "no session bus";
        m_sandbox.SetEnv("DBUS_SESSION_BUS_ADDRESS", *address);
        const auto enabled = RunTool(
            {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
             "string:ScreenReaderEnabled", "variant:boolean:true"},
            m_sandbox.Tmp());
        ASSERT_EQ(enabled.exitCode, 0) << enabled.out << enabled.err;
        if (const auto scale = ScaleFactor()) {
            m_sandbox.SetEnv("QT_SCALE_FACTOR", *scale);
        }
        // The definitions' answer waits until the driver has read the
        // progress rows, so that it reads them at a known point.
        m_pylon.HoldManifest(resources::String(resources::IDS_PYLON_THREATDEF));
    }

    void TearDown() override {
        m_driver.Stop();
        XvfbInstallTest::TearDown();
        // The accessibility bus's launcher ends with the session bus.
        m_sessionBus.Stop();
    }

    // Runs the driver against the wizard until it ends; its lines. The
    // definitions' answer is let go once it has read the rows.
    std::vector<std::string> DriveInstall(const std::vector<std::string>& driverArgs) {
        const auto pid = m_programs.Start(INSTALL_OMBRA_EXE, {}, nullptr);
        EXPECT_TRUE(pid);
        m_pid = pid.value_or(-1);
        std::vector<std::string> argv{kPython, ATSPI_DRIVER};
        argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
        std::vector<std::string> lines;
        if (!m_driver.Start(argv)) {
            ADD_FAILURE() << "the driver did not start";
            return lines;
        }
        while (const auto line = m_driver.ReadLine(kBound)) {
            lines.push_back(*line);
            if (line->rfind("ROWS ", 0) == 0) {
                m_pylon.ReleaseManifest(resources::String(resources::IDS_PYLON_THREATDEF));
            }
        }
        EXPECT_EQ(m_driver.Wait(kBound), 0) << ::testing::PrintToString(lines) << LogOfRun();
        return lines;
    }

    // What every whole install through the bus shows. A window with the
    // keyboard's focus (none on a headless compositor, which has no seat)
    // shows where the focus is on each page.
    void ExpectAWholeInstall(const std::vector<std::string>& lines, bool focused = true) {
        EXPECT_THAT(Said(lines, "PAGE"),
                    ::testing::ElementsAre(
                        "PAGE Thank you for choosing Ombra! We are excited to protect you.",
                        "PAGE End User License Agreement",
                        "PAGE We're now installing Ombra on your computer.", "PAGE You're Done!"));
        // Each page gives the focus to its default control.
        if (focused) {
            EXPECT_THAT(lines, Contains("FOCUS push button Agree and Continue \u00bb"));
            EXPECT_THAT(lines, Contains("FOCUS push button Continue to Ombra"));
        }
        EXPECT_THAT(Said(lines, "UNNAMED"), IsEmpty());
        EXPECT_THAT(Said(lines, "ROWS"),
                    ::testing::ElementsAre(
                        "ROWS {\"Getting latest Ombra\": \"Done\", \"Getting latest "
                        "definitions\": \"In progress\", \"Getting needed files\": \"Done\", "
                        "\"Installing Ombra\": \"Done\", \"Performing first scan\": \"Not "
                        "started\", \"Preparing computer\": \"Done\"}"));
        const auto bar = Said(lines, "BAR");
        ASSERT_EQ(bar.size(), 1u);
        int value = -1;
        int minimum = -1;
        int maximum = -1;
        ASSERT_EQ(std::sscanf(bar[0].c_str(), "BAR %d %d %d", &value, &minimum, &maximum), 3);
        EXPECT_EQ(minimum, 0);
        EXPECT_EQ(maximum, 100);
        EXPECT_GE(value, minimum);
        EXPECT_LE(value, maximum);
        EXPECT_THAT(lines, Contains("DONE"));

        ExpectTheProductInstalledAndStarted();
    }

    ChildProcess m_sessionBus;
    ChildProcess m_driver;
};

TEST_F(AccessibleInstallA11yTest, AFreshInstallThroughTheAccessibilityBusAlone) {
    const auto lines = DriveInstall({"--screen", "1024x768"});
    ExpectAWholeInstall(lines);
    EXPECT_THAT(Said(lines, "OUTSIDE"), IsEmpty());
}

// Twice the size, on a screen of 1280x720 logical pixels: every control of
// every page reached is wholly inside the window, and the window on the
// screen.
class ScaledInstallA11yTest : public AccessibleInstallA11yTest {
protected:
    std::string ScreenSize() const override { return "2560x1440x24"; }
    std::optional<std::string> ScaleFactor() const override { return "2"; }
};

TEST_F(ScaledInstallA11yTest, EveryPageFitsAScreenOf1280x720AtTwiceTheSize) {
    const auto lines = DriveInstall({"--screen", "1280x720"});
    ExpectAWholeInstall(lines);
    EXPECT_THAT(Said(lines, "OUTSIDE"), IsEmpty());
    EXPECT_THAT(Said(lines, "WINDOW"), Each(std::string("WINDOW 675x525")));
}

// One and a half times the size on a screen of 1280x720 pixels, 853x480
// logical: the window cannot have its size, so it takes the screen's and
// its pages scroll. The window stays wholly on the screen, and every control
// that takes the focus comes into view when it has it.
class SmallScreenA11yTest : public AccessibleInstallA11yTest {
protected:
    std::string ScreenSize() const override { return "1280x720x24"; }
    std::optional<std::string> ScaleFactor() const override { return "1.5"; }
};

TEST_F(SmallScreenA11yTest, PagesScrollOnAScreenTooSmallForTheWindowAndNothingIsOutOfReach) {
    const auto lines = DriveInstall({"--screen", "853x480", "--reach"});
    ExpectAWholeInstall(lines);
    EXPECT_THAT(Said(lines, "OUTSIDE"), IsEmpty());
    const auto windows = Said(lines, "WINDOW");
    ASSERT_FALSE(windows.empty());
    for (const std::string& window : windows) {
        int width = 0;
        int height = 0;
        ASSERT_EQ(std::sscanf(window.c_str(), "WINDOW %dx%d", &width, &height), 2) << window;
        EXPECT_LE(width, 853) << window;
        EXPECT_LE(height, 480) << window;
    }
}

// The same install under a Wayland compositor, without any X server.
class WaylandInstallA11yTest : public AccessibleInstallA11yTest {
protected:
    bool Wayland() const override { return true; }
};

TEST_F(WaylandInstallA11yTest, AFreshInstallThroughTheAccessibilityBusUnderWayland) {
    // No X server runs: the wizard could only show through the compositor.
    ExpectAWholeInstall(DriveInstall({}), false);
}

// The keyboard alone: keys go to the window through the X server as a
// person's would; no pointer moves and nothing is clicked.
class KeyboardInstallA11yTest : public XvfbInstallTest {
protected:
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"key", "--delay", "50"};
        args.insert(args.end(), keys.begin(), keys.end());
        Xdotool(args);
    }

    void WaitForPage(int page) {
        ASSERT_TRUE(WaitForLogLine(LogPath(), Pid(), "Page " + std::to_string(page) + " activated.",
                                   kBound))
            << LogOfRun();
    }
};

TEST_F(KeyboardInstallA11yTest, AFreshInstallByTheKeyboardAlone) {
    const auto pid = m_programs.Start(INSTALL_OMBRA_EXE, {}, nullptr);
    ASSERT_TRUE(pid);
    m_pid = *pid;
    WaitForPage(113);
    ASSERT_TRUE(FindWindow());
    Xdotool({"windowfocus", "--sync", m_strWindow});

    // The welcome page reads: the licence link, then "Agree and Continue"
    // (which has the focus). Back one to the link, and Space opens the
    // licence.
    Keys({"shift+Tab", "space"});
    WaitForPage(103);
    // Enter agrees; the pages that check the machine go on by themselves.
    Keys({"Return"});
    WaitForPage(104);
    WaitForPage(106);
    // The finish page gives the focus to "Continue to Ombra": Space presses
    // it, and the product starts.
    Keys({"space"});
    ExpectTheProductInstalledAndStarted();
}

} // namespace
} // namespace ombra::test
