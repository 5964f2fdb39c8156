// A whole installation started by an ordinary user: the wizard's process
// stays the user's, the one authorisation starts the privileged helper, and
// root runs only the copy of the product package it verified in its own
// staging folder.
#include "tests/privilege/PrivilegeFixture.h"
#include "tests/removal/RemovalFixture.h"

#include "ui/InstallOmbraDlg.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace ombra::test {
namespace {

TEST_F(PrivilegeTest, AnUnattendedInstallByAUserRunsOnlyAVerifiedCopyAsRoot) {
    const QuietRun run = RunAsUser({"/QUIET"});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_THAT(run.Lines(), Contains("Ombra is installed.")) << run.out;

    // One authorisation, for the helper alone; the wizard was never root.
    const std::vector<std::string> elevated = ElevatedCommands();
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_THAT(elevated[0], HasSubstr(Program().string() + " --privileged-helper"));

    // The installer ran as root from the helper's staging folder.
    const std::string process = ReadFile(InstallFolder() / ".installer-process");
    EXPECT_THAT(process, HasSubstr("uid=0\n"));
    EXPECT_THAT(process,
                HasSubstr("exe=" + StagingFolder() + "/packages/" + kProductPackageName + "\n"));
    EXPECT_EQ(OwnerOf(InstallFolder()), 0u);
    // With root's own environment: nothing of the user's reaches it.
    EXPECT_THAT(process, HasSubstr("home=/root\n"));
    EXPECT_THAT(process, Not(HasSubstr("xdg=")));

    // The product was configured through the helper, with definitions
    // applied and a scan started.
    EXPECT_THAT(ReadFile(ServiceState() / "ServiceConfig.xml"), HasSubstr("EmailAV=\"true\""));
    EXPECT_THAT(ReadFile(ServiceState() / "ScanConfig.xml"),
                HasSubstr("ScanScheduleName=\"Default Quick Scan\""));
    EXPECT_TRUE(fs::exists(InstallFolder() / "Definitions/CatID.vdx"));
    const std::string log = ReadUtf16File(UserLog());
    EXPECT_THAT(log, HasSubstr("Scan succeeded"));
    EXPECT_THAT(log, HasSubstr("The privileged helper is ready."));

    // Everything of the user's stays the user's.
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
    // The helper kept its own log, root's.
    EXPECT_EQ(OwnerOf(HelperLog()), 0u);
    EXPECT_THAT(ReadUtf16File(HelperLog()),
                HasSubstr("works for uid " + std::to_string(m_user.User().uid)));
}

TEST_F(PrivilegeTest, AWizardInstallByAUserRunsOnlyAVerifiedCopyAsRoot) {
    const fs::path kvamuiStarts = Home() / "kvamui-starts.txt";
    std::vector<std::string> environment = UserEnvironment();
    environment.push_back("OMBRA_TESTBED_KVAMUI_RECORD=" + kvamuiStarts.string());
    const std::vector<std::string> argv = OnMachineAsUser({Driver().string()}, environment);
    const QuietRun run =
        RunProgram(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), false);
    ASSERT_EQ(run.status, 0) << run.out << ReadUtf16File(UserLog());
    EXPECT_THAT(run.Lines(), Contains("page " + std::to_string(ui::IDD_FINISH))) << run.out;

    // The wizard asked once, for its helper, and stayed the user's.
    const std::vector<std::string> elevated = ElevatedCommands();
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_THAT(elevated[0], HasSubstr(Driver().string() + " --privileged-helper"));
    const std::string process = ReadFile(InstallFolder() / ".installer-process");
    EXPECT_THAT(process, HasSubstr("uid=0\n"));
    EXPECT_THAT(process,
                HasSubstr("exe=" + StagingFolder() + "/packages/" + kProductPackageName + "\n"));

    // "Continue to Ombra": the SentryNet choice reached the product through
    // the helper, and the product's window was started as the user.
    EXPECT_THAT(ReadFile(ServiceState() / "ServiceConfig.xml"),
                HasSubstr("OptInToSentryNet=\"true\""));
    ASSERT_TRUE(PollUntil([&] { return fs::exists(kvamuiStarts); }, std::chrono::seconds(30)));
    EXPECT_EQ(OwnerOf(kvamuiStarts), m_user.User().uid);
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
}

TEST_F(PrivilegeTest, ARemovalAcrossARestartRunsThroughTheHelperBothTimes) {
    // A conflicting program the removal SDK removes after a restart, and the
    // SDK as the publisher ships it: signed.
    {
        platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
        const std::string entry = std::string(CVInstallHelper::kUninstallKey) + "\\" + kEntrySubkey;
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, entry,
                                      CVInstallHelper::kDisplayNameValue, kEntryName));
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, entry,
                                      CVInstallHelper::kUninstallStringValue, "/bin/false"));
    }
    const fs::path library = m_base / "signed/WinnowSdk.so";
    fs::create_directories(library.parent_path());
    fs::copy_file(StandInSdk(), library);
    const fs::path publisher = Publisher().parent_path();
    ASSERT_TRUE(ombra::test::Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(),
                                  "--cert", Publisher().string(), library.string()}));
    OfferRemovalSdk(m_pylon, SdkPackage(library),
                    DefinitionsPackage("version 1\nreboot yes\nproduct uninstall " +
                                       std::string(kEntrySubkey) + " " + kEntryName + "\n"));

    // The scan finds the program and the boot actions are registered; the
    // unattended run leaves the restart to the person.
    const QuietRun before = RunAsUser({"/QUIET"});
    ASSERT_EQ(before.status, Status(3010)) << before.out << ReadUtf16File(UserLog());
    platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
    EXPECT_TRUE(KnownEntryPresent(machine));
    EXPECT_FALSE(fs::exists(InstallFolder() / ".installer-process"));

    // At the next logon: the post-boot actions, from what root kept of the
    // scan, then the installation.
    const QuietRun after = RunAsUser({"/Page", "10", "/R", "/QUIET"});
    ASSERT_EQ(after.status, Status(CInstallOmbraApp::kQuietDone))
        << after.out << ReadUtf16File(UserLog());
    EXPECT_FALSE(KnownEntryPresent(machine));
    EXPECT_THAT(ReadFile(InstallFolder() / ".installer-process"), HasSubstr("uid=0\n"));
    // One authorisation each run, for the helper alone.
    const std::vector<std::string> elevated = ElevatedCommands();
    ASSERT_EQ(elevated.size(), 2u);
    for (const std::string& line : elevated) {
        EXPECT_THAT(line, HasSubstr("--privileged-helper"));
    }
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
}

TEST_F(PrivilegeTest, RunsAfterTheInstallAskOnlyWhenTheyChangeTheProduct) {
    ASSERT_EQ(RunAsUser({"/QUIET", "/SENTRYNET", "1"}).status,
              Status(CInstallOmbraApp::kQuietDone));
    ASSERT_EQ(ElevatedCommands().size(), 1u);
    EXPECT_THAT(ReadFile(ServiceState() / "ServiceConfig.xml"),
                HasSubstr("OptInToSentryNet=\"true\""));

    // The finish page after a restart, with SentryNet cleared: the choice
    // reaches the product through a helper started for it.
    std::vector<std::string> environment = UserEnvironment();
    environment.push_back("OMBRA_DRIVER_SENTRYNET=off");
    const std::vector<std::string> argv =
        OnMachineAsUser({Driver().string(), "/Finish", "/NL"}, environment);
    const QuietRun finish =
        RunProgram(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), false);
    EXPECT_EQ(finish.status, 0) << finish.out << ReadUtf16File(UserLog());
    EXPECT_EQ(ElevatedCommands().size(), 2u);
    EXPECT_THAT(ReadFile(ServiceState() / "ServiceConfig.xml"),
                HasSubstr("OptInToSentryNet=\"false\""));

    // Update mode with a newer package: "Update Now" asks, once.
    OfferProduct(m_pylon, "OmbraSetup-7.2.0.0.bin", "7.2.0.0");
    const QuietRun update = RunAsUser({"/U", "/QUIET"});
    EXPECT_EQ(update.status, Status(CInstallOmbraApp::kQuietDone)) << update.out;
    EXPECT_EQ(ElevatedCommands().size(), 3u);
    EXPECT_THAT(ReadFile(InstallFolder() / ".installer-process"),
                HasSubstr("exe=" + StagingFolder() + "/packages/OmbraSetup-7.2.0.0.bin\n"));
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
}

TEST_F(PrivilegeTest, RefusedAuthorisationEndsTheRunWithAFailure) {
    // An elevation command that reports the request dismissed, as pkexec
    // does when the person cancels it.
    const fs::path dismiss = Machine() / "bin/dismiss";
    WriteFile(dismiss, "#!/bin/sh\nexit 126\n");
    ::chmod(dismiss.c_str(), 0755);
    {
        platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                      "ElevationCommand", dismiss.string()));
    }
    const QuietRun run = RunAsUser({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed)) << run.out;
    EXPECT_THAT(run.out, HasSubstr("needs administrator rights"));
    EXPECT_THAT(ReadUtf16File(UserLog()), HasSubstr("refused or cancelled"));
    EXPECT_FALSE(fs::exists(InstallFolder() / ".installer-process"));
}

} // namespace
} // namespace ombra::test
