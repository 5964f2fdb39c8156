// A whole installation started by an ordinary user: the wizard's process
// stays the user's, the one authorisation starts the privileged helper, and
// root runs only the copy of the product package it verified in its own
// staging folder.
#include "tests/privilege/PrivilegeFixture.h"

#include <gmock/gmock.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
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
    EXPECT_THAT(elevated[0], HasSubstr(std::string(INSTALL_OMBRA_EXE) + " --privileged-helper"));

    // The installer ran as root from the helper's staging folder.
    const std::string process = ReadFile(InstallFolder() / ".installer-process");
    EXPECT_THAT(process, HasSubstr("uid=0\n"));
    EXPECT_THAT(process,
                HasSubstr("exe=" + StagingFolder() + "/packages/" + kProductPackageName + "\n"));
    EXPECT_EQ(OwnerOf(InstallFolder()), 0u);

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

} // namespace
} // namespace ombra::test
