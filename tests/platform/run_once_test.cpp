/*
 * Checks CRunOnce, which stores one command per name as an autostart desktop entry, and the two
 * runners that carry out such an entry: the installer program given its switch, and the separate
 * tool. RunOnceTest writes entries whose Exec line names the tool. RunOnceRunnerTest rebuilds the
 * writer from each parameter's argv, so the Exec line names the runner under test, then launches
 * that same argv with the entry path appended. The tests pin the file layout and Exec quoting,
 * byte-exact command round trips, refusal of names and text that cannot be stored, one-shot runs
 * that delete the entry, and refusal of entries others could have altered.
 */
#include "platform/Process.h"
#include "platform/RunOnce.h"

#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

using ombra::test::ReadFile;
using ombra::test::RunTool;
using ombra::test::ToolResult;
using platform::CRunOnce;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Shared entry name. Its space forces the entry path inside Exec to be quoted, and Entry() adds
// the .desktop suffix.
const std::string kName = "Ombra Setup";

// Uses lstat so a symlink reports its own mode. The 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type. If lstat fails, the EXPECT records it and the
// zeroed stat gives 0.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorts the names because directory_iterator gives no order, so ElementsAre can compare the
// listing exactly.
std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RunOnceTest : public ombra::test::SandboxTest {
protected:
    fs::path Autostart() const { return m_sandbox.ConfigHome() / "autostart"; }
    fs::path Entry() const { return Autostart() / (kName + ".desktop"); }

    CRunOnce m_runOnce{OMBRA_RUNONCE_EXE};
};

TEST_F(RunOnceTest, CommandTextComesBackExactly) {
    const std::vector<std::string> texts = {
        R"("/opt/ombra/bin/setup" --resume "a b")",
        R"(back\slash \\double "quoted \"inner\"" end\)",
        "100% %s %%u",
        " leading blank",
        "trailing blanks  ",
        "\ttab first, inner\ttab",
        "line one\nline two\r\n",
        R"(literal \s and \n and \t)",
        "[Desktop Entry]\nX-Ombra-Command=/bin/evil",
        "Grüße ` $HOME ; | & * ? # ( )",
        "",
    };
    // Every text reuses one entry, so each Write must fully replace the content before it.
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_TRUE(m_runOnce.Write(kName, text));
        EXPECT_EQ(m_runOnce.Read(kName), text);
        EXPECT_EQ(ModeOf(Entry()), 0600u);
        // The text stays on its own line whatever it holds.
        const std::string contents = ReadFile(Entry());
        // Seven is the line count of the layout pinned in the next test: header, Type, Name, Exec,
        // NoDisplay, X-GNOME-Autostart-enabled and X-Ombra-Command. Texts holding \n or \r\n must
        // therefore be encoded without raw line breaks.
        EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 7);
        EXPECT_THAT(contents, HasSubstr("\nX-Ombra-Command="));
        // This is the " leading blank" case: a value starting with a space must not be written raw
        // right after the '=', where desktop-entry readers drop surrounding whitespace.
        EXPECT_THAT(contents, Not(HasSubstr("\nX-Ombra-Command= ")));
    }
}

TEST_F(RunOnceTest, EntryIsADesktopEntryThatStartsTheRunner) {
    // Every character the Exec rules treat specially, in the entry's own path.
    const fs::path config = m_sandbox.Root() / "cfg $x \"q\" 50% back\\slash";
    m_sandbox.SetEnv("XDG_CONFIG_HOME", config.string());
    CRunOnce runOnce("/opt/my tools/ombra-runonce");

    ASSERT_TRUE(runOnce.Write(kName, "cmd"));
    EXPECT_EQ(CRunOnce::EntryPath(kName), config / "autostart/Ombra Setup.desktop");
    EXPECT_EQ(ReadFile(config / "autostart/Ombra Setup.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Ombra Setup\n"
              "Exec=\"/opt/my tools/ombra-runonce\" \"" +
                  m_sandbox.Root().string() +
                  R"(/cfg \\$x \\"q\\" 50%% back\\\\slash/autostart/Ombra Setup.desktop")"
                  "\n"
                  "NoDisplay=true\n"
                  "X-GNOME-Autostart-enabled=true\n"
                  "X-Ombra-Command=cmd\n");

    // A runner path without reserved characters stays unquoted; % is doubled.
    CRunOnce plain("/opt/100%/ombra-runonce");
    ASSERT_TRUE(plain.Write(kName, "cmd"));
    EXPECT_THAT(ReadFile(config / "autostart/Ombra Setup.desktop"),
                HasSubstr("\nExec=/opt/100%%/ombra-runonce \""));

    // The program itself as the runner: its switch comes before the entry.
    CRunOnce program("/home/u/Downloads/InstallOmbra", {CRunOnce::kRunnerSwitch});
    // The extra argument given at construction is written between the runner and the quoted entry
    // path. kRunnerSwitch comes out as --run-once.
    ASSERT_TRUE(program.Write(kName, "cmd"));
    EXPECT_THAT(ReadFile(config / "autostart/Ombra Setup.desktop"),
                HasSubstr("\nExec=/home/u/Downloads/InstallOmbra --run-once \""));
}

// Each name is empty, a dot name, holds a slash or holds a NUL, so none can name a single file
// inside the autostart folder. Every call refuses it.
TEST_F(RunOnceTest, NamesThatLeaveTheFolderAndUnstorableTextAreRefused) {
    for (const std::string& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string("../x"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_EQ(CRunOnce::EntryPath(name), std::nullopt);
        EXPECT_FALSE(m_runOnce.Write(name, "cmd"));
        EXPECT_EQ(m_runOnce.Read(name), std::nullopt);
        EXPECT_FALSE(m_runOnce.Remove(name));
    }
    // A NUL inside the command is refused too, and no entry is left behind.
    EXPECT_FALSE(m_runOnce.Write(kName, std::string("a\0b", 3)));
    EXPECT_FALSE(fs::exists(Entry()));
    EXPECT_FALSE(fs::exists(m_sandbox.ConfigHome() / "x.desktop"));
}

TEST_F(RunOnceTest, WriteReplacesAndRemoveDeletes) {
    EXPECT_EQ(m_runOnce.Read(kName), std::nullopt);
    ASSERT_TRUE(m_runOnce.Write(kName, "first"));
    ASSERT_TRUE(m_runOnce.Write(kName, "second"));
    EXPECT_EQ(m_runOnce.Read(kName), "second");
    // No temporary file is left next to the entry.
    EXPECT_THAT(FilesIn(Autostart()), ElementsAre(kName + ".desktop"));

    EXPECT_TRUE(m_runOnce.Remove(kName));
    EXPECT_EQ(m_runOnce.Read(kName), std::nullopt);
    EXPECT_FALSE(fs::exists(Entry()));
    // Removing an entry that is already gone still reports success.
    EXPECT_TRUE(m_runOnce.Remove(kName));
}

// A runner as an entry starts it at logon: the program itself, which needs
// nothing beside the one downloaded file, or the ombra-runonce tool.
struct Runner {
    std::vector<std::string> argv;
    // Text that this runner's stderr must contain when a command cannot start.
    std::string errorPrefix;
};

void PrintTo(const Runner& runner, std::ostream* out) {
    *out << fs::path(runner.argv.front()).filename();
}

class RunOnceRunnerTest : public RunOnceTest, public ::testing::WithParamInterface<Runner> {
protected:
    void SetUp() override {
        // Tells the test child where to write its argument report. Leaving the exit variable unset
        // gives the child's default exit, which the PATH test expects to be 0.
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_OUT", ChildOut().string());
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", std::nullopt);
        // Entries as this runner writes them.
        std::vector<std::string> args(GetParam().argv.begin() + 1, GetParam().argv.end());
        m_runOnce = CRunOnce(GetParam().argv.front(), args);
    }

    fs::path ChildOut() const { return m_sandbox.Tmp() / "child.out"; }

    // Launches the runner the way the entry's Exec line would: the runner's argv, then the entry
    // path.
    ToolResult RunEntry(const fs::path& entry) {
        std::vector<std::string> argv = GetParam().argv;
        argv.push_back(entry.string());
        return RunTool(argv, m_sandbox.Tmp());
    }
};

INSTANTIATE_TEST_SUITE_P(Runners, RunOnceRunnerTest,
                         ::testing::Values(Runner{{OMBRA_INSTALL_EXE, "--run-once"},
                                                  "InstallOmbra: "},
                                           Runner{{OMBRA_RUNONCE_EXE}, "ombra-runonce: "}),
                         [](const ::testing::TestParamInfo<Runner>& info) {
                             // Names each instance by argv length: the program carries its switch,
                             // the tool carries none.
                             return info.param.argv.size() > 1 ? std::string("Program")
                                                               : std::string("Tool");
                         });

// The child writes argc, counting its arguments without the program, then one argument per line.
// Traced: "two words" stays one argument, \" inside quotes gives a quote, a backslash outside
// quotes is kept, "" gives an empty argument and 50% passes unchanged. That makes six arguments,
// and exit code 7 comes back through the runner.
TEST_P(RunOnceRunnerTest, RunsTheCommandWithItsArgumentsOnlyOnce) {
    m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", "7");
    const std::string command = platform::QuoteArgument(TEST_CHILD_EXE) +
                                R"( "two words" plain "say \"hi\"" back\slash "" 50%)";
    ASSERT_TRUE(m_runOnce.Write(kName, command));

    const ToolResult first = RunEntry(Entry());
    EXPECT_EQ(first.exitCode, 7) << first.err;
    EXPECT_EQ(ReadFile(ChildOut()), "argc=6\ntwo words\nplain\nsay \"hi\"\nback\\slash\n\n50%\n");
    EXPECT_FALSE(fs::exists(Entry()));

    // The entry is gone, so the second run finds nothing, exits 127 and leaves the child's earlier
    // report untouched.
    const ToolResult second = RunEntry(Entry());
    EXPECT_EQ(second.exitCode, 127);
    EXPECT_EQ(ReadFile(ChildOut()), "argc=6\ntwo words\nplain\nsay \"hi\"\nback\\slash\n\n50%\n");
}

TEST_P(RunOnceRunnerTest, ABareProgramNameIsLookedUpInPath) {
    const fs::path child = TEST_CHILD_EXE;
    m_sandbox.SetEnv("PATH", child.parent_path().string());
    ASSERT_TRUE(m_runOnce.Write(kName, child.filename().string() + " arg"));

    const ToolResult result = RunEntry(Entry());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(ChildOut()), "argc=1\narg\n");
}

TEST_P(RunOnceRunnerTest, ACommandThatCannotRunStillLosesItsEntry) {
    // A missing path, an unknown bare name, an empty command and a command of only blanks all fail
    // to start. The entry is deleted anyway and the runner exits 127.
    for (const std::string command :
         {"/nonexistent/program arg", "no-such-ombra-program", "", "   "}) {
        SCOPED_TRACE(::testing::PrintToString(command));
        ASSERT_TRUE(m_runOnce.Write(kName, command));
        const ToolResult result = RunEntry(Entry());
        EXPECT_EQ(result.exitCode, 127);
        EXPECT_THAT(result.err, HasSubstr(GetParam().errorPrefix));
        EXPECT_FALSE(fs::exists(Entry()));
    }
}

// Each case leaves an entry that others can write, that is reached through a symlink, that lies
// outside the autostart folder, that is not a file, or that another account owns. For each, the
// runner must print a refusal, exit 127, start no child and leave the entry in place.
TEST_P(RunOnceRunnerTest, AnEntryOthersCouldHaveWrittenIsNeitherRunNorRemoved) {
    const std::string command = platform::QuoteArgument(TEST_CHILD_EXE) + " ran";
    // Each case makes an entry that must not run and gives its path.
    const std::vector<std::pair<std::string, std::function<fs::path()>>> cases = {
        {"group-writable",
         [&] {
             EXPECT_TRUE(m_runOnce.Write(kName, command));
             fs::permissions(Entry(), fs::perms(0620));
             return Entry();
         }},
        {"other-writable",
         [&] {
             EXPECT_TRUE(m_runOnce.Write(kName, command));
             fs::permissions(Entry(), fs::perms(0602));
             return Entry();
         }},
        {"a symlink to a good entry",
         [&] {
             EXPECT_TRUE(m_runOnce.Write("Real", command));
             // The link points at a valid entry, so the link itself is the only reason to refuse.
             fs::create_symlink(Autostart() / "Real.desktop", Entry());
             return Entry();
         }},
        {"outside the autostart folder",
         [&] {
             EXPECT_TRUE(m_runOnce.Write(kName, command));
             const fs::path outside = m_sandbox.Tmp() / (kName + ".desktop");
             fs::copy_file(Entry(), outside);
             fs::permissions(outside, fs::perms(0600));
             return outside;
         }},
        {"a folder",
         [&] {
             fs::create_directories(Entry());
             return Entry();
         }},
        {"someone else's",
         [&] {
             EXPECT_TRUE(m_runOnce.Write(kName, command));
             // Only a privileged test run can give the file away.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(Entry().c_str(), 65534, 65534), 0);
             }
             return Entry();
         }},
    };
    for (const auto& [label, make] : cases) {
        // Without root the file cannot be given away, so this case would only test an ordinary
        // entry.
        if (label == "someone else's" && ::geteuid() != 0) {
            continue;
        }
        SCOPED_TRACE(label);
        fs::remove_all(Autostart());
        ASSERT_TRUE(m_runOnce.Open());
        const fs::path entry = make();

        const ToolResult result = RunEntry(entry);
        EXPECT_EQ(result.exitCode, 127);
        EXPECT_THAT(result.err, HasSubstr("not run"));
        EXPECT_FALSE(fs::exists(ChildOut()));
        // Uses symlink_status so the symlink case checks the link itself, not its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(entry)));
    }
}

} // namespace
