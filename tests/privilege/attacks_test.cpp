// What an ordinary user of the machine might try in order to have root run
// something of theirs through the setup, each tried from the outside with
// the real program: none of it gets run or loaded as root.
#include "tests/privilege/PrivilegeFixture.h"
#include "tests/removal/RemovalFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

class AttackTest : public PrivilegeTest {
protected:
    fs::path SetupFolder() const { return Home() / ".local/share/Ombra/Setup"; }

    // A program of the user's that, were it ever run, leaves its mark.
    fs::path PlantProgram(const fs::path& path) {
        fs::create_directories(path.parent_path());
        WriteFile(path, "#!/bin/sh\ntouch " + Mark().string() + "\nexit 0\n");
        ::chmod(path.c_str(), 0755);
        GiveHomeToUser();
        return path;
    }
    // Everything below the home becomes the user's, as if they had made it.
    void GiveHomeToUser() const {
        const std::string owner =
            std::to_string(m_user.User().uid) + ":" + std::to_string(m_user.User().gid);
        ASSERT_EQ(std::system(("chown -R " + owner + " " + Home().string()).c_str()), 0);
    }
    fs::path Mark() const { return m_base / "ran-as-root"; }

    // The run started anything but the helper as root.
    bool OnlyTheHelperWasElevated() const {
        for (const std::string& line : ElevatedCommands()) {
            if (line.find(" " + Program().string() + " --privileged-helper") == std::string::npos) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(AttackTest, TheWizardDoesNotRunAsRootForAUser) {
    // pkexec InstallOmbra: a root window on the user's display, over the
    // user's files. The program refuses before it opens anything.
    const std::vector<std::string> argv =
        OnMachineAsUser({Elevator().string(), Program().string(), "/QUIET"});
    const QuietRun run =
        RunProgram(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), false);
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(InstallFolder() / ".installer-process"));
}

TEST_F(AttackTest, TheHelperTrustsNoSettingsTheUsersEnvironmentNames) {
    // The user makes a system root of their own whose machine settings trust
    // the user's own publisher, has the service offer a package signed by
    // it, and an elevation command that passes their environment on.
    // Made by root here (a root process uses only settings that root alone
    // can change), then handed to the user, as if the user had made it.
    const fs::path made = m_base / "fake-root";
    const fs::path fake = Home() / "fake-root";
    fs::create_directories(made / "var/lib/ombra");
    const fs::path publisher = Home() / "publisher";
    const fs::path evil = m_base / "evil" / kProductPackageName;
    fs::create_directories(evil.parent_path());
    fs::copy_file(PRODUCT_INSTALLER_EXE, evil);
    ASSERT_TRUE(ombra::test::Run({SIGN_FILE_EXE, "--make-publisher", publisher.string()}));
    ASSERT_TRUE(ombra::test::Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(),
                                  "--cert", (publisher / "cert.pem").string(), evil.string()}));
    {
        platform::CSettingsStore theirs(m_base / "unused.sqlite",
                                        made / "var/lib/ombra/registry.sqlite");
        ASSERT_TRUE(theirs.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                     "PylonUrl", m_pylon.BaseUrl()));
        ASSERT_TRUE(theirs.SetString(
            platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
            CVInstallHelper::kPublisherCertificatesValue, (publisher / "cert.pem").string()));
        ASSERT_TRUE(theirs.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey,
                                    CVInstallHelper::kDotNet4InstallValue, 1));
        ASSERT_TRUE(theirs.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                     "ElevationCommand",
                                     Elevator().string() + " --keep-environment"));
    }
    fs::copy(made, fake, fs::copy_options::recursive);
    GiveHomeToUser();
    m_pylon.AddPackageFile(kProductPackageName, evil);

    std::vector<std::string> environment = UserEnvironment();
    environment.push_back("OMBRA_ROOT=" + fake.string());
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (Home() / "bus").string());
    const QuietRun run = RunAsUser({"/QUIET"}, environment);
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed)) << run.out;
    // The helper was started with the user's environment, ignored it, and
    // did not run the package the user's settings would trust.
    EXPECT_THAT(ElevatedCommands(), Contains(HasSubstr("--privileged-helper")));
    EXPECT_FALSE(fs::exists(fake / "opt/Ombra/.installer-process"));
    EXPECT_FALSE(fs::exists(InstallFolder() / ".installer-process"));
    EXPECT_THAT(ReadUtf16File(HelperLog()), HasSubstr("could not be verified"));
}

TEST_F(AttackTest, APackageGivenOnTheCommandLineMustVerify) {
    const fs::path package = PlantProgram(Home() / "Downloads/OmbraSetup.msi");
    const QuietRun run = RunAsUser({"/QUIET", "/MSI", package.string()});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed)) << run.out;
    EXPECT_FALSE(fs::exists(Mark()));
    EXPECT_TRUE(OnlyTheHelperWasElevated());
}

TEST_F(AttackTest, ARuntimeSetupLeftInTheSetupFolderMustVerify) {
    // The runtime is missing; the user leaves a setup of theirs where the
    // program looks for one.
    {
        platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
        ASSERT_TRUE(machine.DeleteKey(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey));
    }
    PlantProgram(SetupFolder() / "dotNetFx40_Client_setup.exe");
    RunAsUser({"/QUIET"});
    EXPECT_FALSE(fs::exists(Mark()));
    EXPECT_TRUE(OnlyTheHelperWasElevated());
    EXPECT_THAT(ReadUtf16File(HelperLog()), HasSubstr("could not be verified"));
}

TEST_F(AttackTest, TheCarriedRuntimeSetupRunsFromRootsFolderOnly) {
    {
        platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
        ASSERT_TRUE(machine.DeleteKey(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey));
    }
    const QuietRun run = RunAsUser({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    // Root's setup recorded the runtime in the machine settings, which only
    // root can write; nothing was written into the user's folder for it.
    platform::CSettingsStore machine(m_base / "unused.sqlite", MachineHive());
    EXPECT_TRUE(CVInstallHelper::IsDotNet4Installed(machine)) << ReadUtf16File(UserLog());
    EXPECT_FALSE(fs::exists(SetupFolder() / "dotNetFx40_Client_setup.exe"));
    EXPECT_THAT(ReadUtf16File(HelperLog()),
                HasSubstr(StagingFolder() + "/packages/dotNetFx40_Client_setup.exe"));
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
}

TEST_F(AttackTest, ARemovalSdkPlantedInTheSetupFolderIsNeverLoadedAfterARestart) {
    // The run after a restart performs the post-boot actions; the user has
    // put a library of theirs where the SDK was unpacked.
    const fs::path planted = SetupFolder() / "WinnowSdk/WinnowSdk.so";
    fs::create_directories(planted.parent_path());
    fs::copy_file(LOADED_MARKER_LIBRARY, planted);
    GiveHomeToUser();
    RunAsUser({"/PAGE", "10", "/R", "/QUIET"});
    EXPECT_FALSE(fs::exists(planted.string() + ".loaded"));
    EXPECT_TRUE(OnlyTheHelperWasElevated());
}

TEST_F(AttackTest, ANewerSetupIsStartedAsTheUserNeverAsRoot) {
    // The service offers a newer setup, signed by the publisher.
    const fs::path newer = m_base / "newer/InstallOmbra-7.0.5.0.bin";
    fs::create_directories(newer.parent_path());
    fs::copy_file(INSTALL_OMBRA_NEXT_EXE, newer);
    const fs::path publisher = Publisher().parent_path();
    ASSERT_TRUE(ombra::test::Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(),
                                  "--cert", Publisher().string(), newer.string()}));
    m_pylon.AddPackageFile(newer.filename().string(), newer);
    m_pylon.SetManifest(-1, "SoftwareInstaller", "*",
                        testbed::BuildManifest({testbed::Entry(newer.filename().string(), "0.0.0.0",
                                                               "7.0.5.1", false)}));

    const QuietRun run = RunAsUser({"/QUIET"});
    EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    // Root ran nothing but helpers: the downloaded setup ran as the user and
    // asked for its own helper, which installed the product.
    const std::vector<std::string> elevated = ElevatedCommands();
    ASSERT_FALSE(elevated.empty());
    for (const std::string& line : elevated) {
        EXPECT_THAT(line, HasSubstr("--privileged-helper"));
    }
    EXPECT_THAT(elevated.back(), HasSubstr(newer.filename().string()))
        << run.out << ReadUtf16File(UserLog());
    EXPECT_THAT(ReadFile(InstallFolder() / ".installer-process"), HasSubstr("uid=0\n"));
    EXPECT_EQ(NotOwnedBy(Home(), m_user.User().uid), std::vector<std::string>{});
}

} // namespace
} // namespace ombra::test
