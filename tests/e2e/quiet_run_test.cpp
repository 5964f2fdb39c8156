// Unattended runs ("InstallOmbra /QUIET") as real processes against the
// testbed update service in a sandbox: what they print, on a pipe and on a
// terminal, and the exit code each ending gives.
#include "app/InstallOmbraApp.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/platform/ToolRunner.h"
#include "tests/removal/RemovalFixture.h"
#include "tests/support/InstalledPrograms.h"
#include "tests/support/LogLines.h"
#include "tests/support/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(120);
constexpr const char* kNewerName = "InstallOmbra-7.0.5.0.bin";

class QuietRunTest : public SandboxTest {
protected:
    void SetUp() override {
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
        ASSERT_TRUE(m_store.SetString(platform::Hive::Machine, kProgramKey, "PylonUrl",
                                      m_service.BaseUrl()));
        // No newer setup unless a test offers one.
        m_service.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
    }

    // Ombra 402 is installed: ours would replace it with an older one.
    void InstallNewerProduct() {
        WriteInstalledProduct(m_store, 402, "{AAAAAAAA-1111-2222-3333-444444444444}",
                              {{"ProductName", "Ombra Antivirus"}, {"VersionString", "9.0.1"}});
    }

    // The removal SDK finds nothing it knows, but a program the
    // incompatible-programs check knows is installed. The SDK comes in
    // pieces, so that a download has progress to show.
    void InstallIncompatibleProgram() {
        WriteUninstallEntry(m_store, "CobaltAS", kUnknownName);
        m_service.AddPackage("WinnowSdk.zip", SdkPackage());
        m_service.AddPackage("WinnowDefs.zip", DefinitionsPackage(DefinitionsFor(false)));
        m_service.SetManifest(
            -1, "WINNOWSDK", "*",
            testbed::BuildManifest({testbed::Entry("WinnowSdk.zip", "0", "1.0", false)}));
        m_service.SetManifest(
            -1, "WINNOWDefXML", "*",
            testbed::BuildManifest({testbed::Entry("WinnowDefs.zip", "0", "1.0", false)}));
        testbed::PackageFault pieces;
        pieces.pieceSize = 16384;
        pieces.piecePauseMs = 2;
        m_service.SetPackageFault("WinnowSdk.zip", pieces);
    }

    QuietRun Run(const std::vector<std::string>& args, bool terminal = false) {
        return RunProgram(INSTALL_OMBRA_EXE, args, terminal);
    }

    fs::path Log() const { return m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv"; }
    fs::path DefaultFolder() const { return m_sandbox.SystemRoot() / "opt/Ombra"; }

    static constexpr const char* kProgramKey = "SOFTWARE\\Ombra\\InstallOmbra";
    platform::CSettingsStore m_store;
    testbed::PylonService m_service;
};

// ---- Which command lines run unattended ----

struct SwitchCase {
    const char* what;
    std::vector<std::string> args;
    // The install folder the run reports, below the sandbox root; empty
    // for the default folder.
    std::string folder;
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.what;
}

class QuietSwitch : public QuietRunTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(QuietSwitch, RunsUnattendedToItsEnd) {
    InstallNewerProduct();
    std::vector<std::string> args;
    for (const auto& arg : GetParam().args) {
        args.push_back(arg == "<folder>" ? (m_sandbox.Root() / GetParam().folder).string() : arg);
    }
    const QuietRun run = Run(args);
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietDowngrade)) << run.out;
    const fs::path folder =
        GetParam().folder.empty() ? DefaultFolder() : m_sandbox.Root() / GetParam().folder;
    EXPECT_THAT(run.Lines(), Contains("Install folder: " + folder.string())) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, QuietSwitch,
    ::testing::Values(SwitchCase{"Upper", {"/QUIET"}, ""}, SwitchCase{"DashLower", {"-quiet"}, ""},
                      // A value after it is not its own: it takes none.
                      SwitchCase{"StrayValueAfter", {"/Quiet", "5"}, ""},
                      // (Directly after /I it is still a switch, and /I is
                      // then refused for want of its folder: the start-up
                      // process tests show that.)
                      SwitchCase{"WithFolder", {"/QUIET", "/I", "<folder>"}, "My Ombra"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.what; });

// A shorter spelling is no switch of the program: the wizard opens as
// usual (offscreen here) and prints nothing.
TEST_F(QuietRunTest, AShorterSpellingOpensTheWizard) {
    platform::CProcessLauncher launcher;
    const auto pid = launcher.Start(INSTALL_OMBRA_EXE, {"/QUI", "/SKIPCHECK"}, nullptr);
    ASSERT_TRUE(pid);
    const std::string id = std::to_string(*pid);
    EXPECT_TRUE(WaitForLogLine(Log(), id, "Page 113 activated.", kBound));
    EXPECT_FALSE(HasLogLine(Log(), id, "Running unattended"));
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    EXPECT_EQ(launcher.Wait(*pid, kBound), Status(CInstallOmbraApp::kQuietFailed));
}

// ---- Endings that need a person ----

struct EnvironmentCase {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) {
    *out << c.what;
}

class QuietDowngrade : public QuietRunTest,
                       public ::testing::WithParamInterface<EnvironmentCase> {};

// Never a window: with no display at all and the toolkit told to use one,
// the run still goes through every page it needs.
TEST_P(QuietDowngrade, IsRefusedWithItsCodeAndReason) {
    for (const auto& [name, value] : GetParam().env) {
        m_sandbox.SetEnv(name, value);
    }
    InstallNewerProduct();
    const QuietRun run = Run({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietDowngrade)) << run.out;
    // One line per page, in order, and no bar on a pipe.
    EXPECT_THAT(run.Lines(),
                ElementsAre("Checking for a newer Ombra Setup...",
                            "Install folder: " + DefaultFolder().string(),
                            "Licence agreement: accepted (unattended mode accepts it).",
                            StartsWith(resources::String(272)),
                            "Result: 1638 (a newer Ombra is installed; not downgrading)"))
        << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("\r")));
    const auto messages = MessagesOf(LogLines(Log()), std::to_string(run.pid));
    // The wizard's own log lines and telemetry are those of a wizard run.
    EXPECT_THAT(messages, Contains(HasSubstr("Page 115 activated.")));
    EXPECT_THAT(messages, Contains(HasSubstr("Run outcome: 1638")));
}

INSTANTIATE_TEST_SUITE_P(E2e, QuietDowngrade,
                         ::testing::Values(EnvironmentCase{"Offscreen", {}},
                                           EnvironmentCase{"NoDisplay",
                                                           {{"QT_QPA_PLATFORM", "xcb"},
                                                            {"DISPLAY", std::nullopt},
                                                            {"WAYLAND_DISPLAY", std::nullopt}}}),
                         [](const ::testing::TestParamInfo<EnvironmentCase>& info) {
                             return info.param.what;
                         });

class QuietIncompatible : public QuietRunTest, public ::testing::WithParamInterface<bool> {};

// The removal download shows a bar on a terminal only; either way the run
// ends with the incompatible program named and its own code.
TEST_P(QuietIncompatible, ProgramsNeedAPerson) {
    const bool terminal = GetParam();
    InstallIncompatibleProgram();
    const QuietRun run = Run({"/QUIET"}, terminal);
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietIncompatible)) << run.out;
    const auto lines = run.Lines();
    EXPECT_THAT(lines, Contains("Looking for programs that conflict with Ombra...")) << run.out;
    EXPECT_THAT(lines, Contains(HasSubstr(kUnknownName))) << run.out;
    EXPECT_THAT(lines, Contains("Result: 1650 (incompatible programs must be removed by a person)"))
        << run.out;
    if (terminal) {
        // Redrawn in place, and ended with its own line.
        EXPECT_THAT(lines, Contains(HasSubstr("\r[####"))) << run.out;
        EXPECT_THAT(run.out, HasSubstr("] 100%")) << run.out;
    } else {
        EXPECT_THAT(run.out, Not(HasSubstr("\r"))) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("%"))) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, QuietIncompatible, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnATerminal" : "OnAPipe";
                         });

TEST_F(QuietRunTest, AnotherRunningSetupEndsItWithItsCode) {
    platform::CProcessLauncher launcher;
    const auto wizard = launcher.Start(INSTALL_OMBRA_EXE, {"/SKIPCHECK"}, nullptr);
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(WaitForLogLine(Log(), std::to_string(*wizard), "Page 113 activated.", kBound));
    const QuietRun run = Run({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietAnotherInstall)) << run.out;
    EXPECT_THAT(run.Lines(), ElementsAre("Another Ombra Setup is running; this one ends."));
    ASSERT_EQ(::kill(*wizard, SIGTERM), 0);
    EXPECT_EQ(launcher.Wait(*wizard, kBound), Status(CInstallOmbraApp::kQuietFailed));
}

// ---- Relaunch ----

// The newer signed setup the service offers is started unattended as well;
// the first run waits for it and ends with its code.
TEST_F(QuietRunTest, TheNewerSetupRunsUnattendedAndItsCodeIsTheRunsCode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "an unprivileged run would relaunch through the elevation command";
    }
    const fs::path publisher = m_sandbox.Root() / "publisher";
    ASSERT_EQ(
        RunTool({SIGN_FILE_EXE, "--make-publisher", publisher.string()}, m_sandbox.Tmp()).exitCode,
        0);
    ASSERT_TRUE(m_store.SetString(platform::Hive::Machine, kProgramKey, "PublisherCertificates",
                                  (publisher / "cert.pem").string()));
    const fs::path file = m_sandbox.Tmp() / kNewerName;
    fs::copy_file(INSTALL_OMBRA_NEXT_EXE, file, fs::copy_options::overwrite_existing);
    ASSERT_EQ(RunTool({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(), "--cert",
                       (publisher / "cert.pem").string(), file.string()},
                      m_sandbox.Tmp())
                  .exitCode,
              0);
    m_service.AddPackage(kNewerName, ReadFile(file));
    m_service.SetManifest(
        -1, "SoftwareInstaller", "*",
        testbed::BuildManifest({testbed::Entry(kNewerName, "0.0.0.0", "7.0.5.1", false)}));
    InstallNewerProduct();

    const QuietRun run = Run({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietDowngrade)) << run.out;
    EXPECT_THAT(run.Lines(), Contains("Ombra Setup continues in a new instance.")) << run.out;
    EXPECT_THAT(run.Lines(), Contains("Result: 1638 (a newer Ombra is installed; not downgrading)"))
        << run.out;

    std::string second;
    for (const auto& line : LogLines(Log())) {
        if (line.pid != std::to_string(run.pid) &&
            line.message.find("Running InstallOmbra with cmdline: ") != std::string::npos) {
            second = line.message;
        }
    }
    EXPECT_THAT(second, HasSubstr(kNewerName));
    EXPECT_THAT(second, HasSubstr(" /QUIET"));
}

} // namespace
} // namespace ombra::test
