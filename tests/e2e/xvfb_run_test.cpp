// One fresh installation by the real program on a real X server: the clicks
// come through the window system (xdotool moves the pointer and presses its
// button over the page's controls), and each page reached is kept as a
// picture of the server's screen. The installation itself runs against the
// testbed as the whole-install tests set it up: the update service stand-in
// in this process, a private system bus, and the product service started by
// the product installer.

#include "tests/e2e/XvfbFixture.h"

#include <iostream>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// The pages that ask for these go on as soon as they have their answers:
// the answers wait until the test has the pictures (the progress page waits
// for the definitions').
class XvfbRunTest : public XvfbInstallTest {
protected:
    void SetUp() override {
        XvfbInstallTest::SetUp();
        m_pylon.HoldManifest("SoftwareInstaller");
        m_pylon.HoldManifest("WINNOWSDK");
        m_pylon.HoldManifest(resources::String(resources::IDS_PYLON_THREATDEF));
    }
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
    ExpectTheProductInstalledAndStarted();
}

} // namespace
} // namespace ombra::test
