// A conflicting program found in the package database is removed by its
// command although no terminal is there to answer the package manager: a
// real package, installed with dpkg in a mount namespace of the test's own
// over copies of the package manager's state, so the machine's stay as they
// are.
#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

constexpr const char* kPackage = "ombra-test-conflict";
constexpr const char* kName = "Shieldwall Antivirus";

// Installs the package, runs the command with no terminal and no input,
// and says whether the package is still installed; all in one namespace.
constexpr const char* kScript = R"(set -e
state="$0"; deb="$1"; shift
mkdir -p "$state/dpkg" "$state/cache" "$state/lists"
cp -a /var/lib/dpkg/. "$state/dpkg/"
mount --bind "$state/dpkg" /var/lib/dpkg
mount --bind "$state/cache" /var/cache/apt
mount --bind "$state/lists" /var/lib/apt
dpkg -i "$deb" >/dev/null
set +e
"$@" </dev/null >"$state/removal.out" 2>&1
code=$?
if dpkg -s ombra-test-conflict >/dev/null 2>&1; then echo STILL; else echo REMOVED; fi
exit $code
)";

class PackageRemovalMendsTest : public SandboxTest {};

TEST_F(PackageRemovalMendsTest, TheRemovalCommandWorksWithoutATerminal) {
    // The package: nothing but its name and description.
    const fs::path tree = m_sandbox.Tmp() / "package";
    fs::create_directories(tree / "DEBIAN");
    WriteFile(tree / "DEBIAN/control", std::string("Package: ") + kPackage +
                                           "\nVersion: 1.0\nArchitecture: all\n"
                                           "Maintainer: Tests <tests@example.invalid>\n"
                                           "Description: " +
                                           kName + "\n A conflicting product.\n");
    const fs::path deb = m_sandbox.Tmp() / "conflict.deb";
    ASSERT_EQ(
        RunTool({"/usr/bin/dpkg-deb", "--build", tree.string(), deb.string()}, m_sandbox.Tmp())
            .exitCode,
        0);

    // The command the program finds for it in a package database that lists it.
    fs::create_directories(m_sandbox.SystemRoot() / "var/lib/dpkg");
    WriteFile(m_sandbox.SystemRoot() / CVInstallHelper::kDpkgStatusFile,
              std::string("Package: ") + kPackage +
                  "\nStatus: install ok installed\nDescription: " + kName + "\n");
    platform::CSettingsStore settings;
    platform::CFolders folders;
    CVInstallHelper::IncompatibleProgramMap programs;
    ASSERT_TRUE(CVInstallHelper::FindIncompatiblePrograms(programs, settings, folders));
    ASSERT_EQ(programs.count(kName), 1u);
    std::vector<std::string> command = platform::SplitCommandLine(programs[kName]);
    // The test is root already: the elevation command's words go, as the
    // privileged helper drops them.
    const auto apt = std::find(command.begin(), command.end(), "apt-get");
    ASSERT_NE(apt, command.end()) << programs[kName];
    command.erase(command.begin(), apt);

    struct Case {
        bool assumeYes;
        const char* outcome;
    };
    for (const Case& c : {Case{false, "STILL"}, Case{true, "REMOVED"}}) {
        SCOPED_TRACE(c.assumeYes ? "as the program runs it" : "as it was run before");
        std::vector<std::string> words = command;
        if (c.assumeYes) {
            CVInstallHelper::AssumeYesForRemoval(words);
        }
        const fs::path state = m_sandbox.Tmp() / (c.assumeYes ? "state-yes" : "state-no");
        std::vector<std::string> argv{"/usr/bin/unshare", "-m",        "/bin/sh", "-c", kScript,
                                      state.string(),     deb.string()};
        argv.insert(argv.end(), words.begin(), words.end());
        const ToolResult result = RunTool(argv, m_sandbox.Tmp());
        EXPECT_THAT(result.out, HasSubstr(c.outcome)) << ReadFile(state / "removal.out");
        EXPECT_EQ(result.exitCode == 0, c.assumeYes) << ReadFile(state / "removal.out");
    }
}

} // namespace
} // namespace ombra::test
