#include "platform/Process.h"

#include "tests/support/Sandbox.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombra::test::ReadFile;
using ombra::test::WriteFile;
using platform::CProcessLauncher;
using platform::QuoteArgument;
using platform::SplitCommandLine;

namespace {

// Long enough for any loaded machine; a passing test never waits this long.
constexpr auto kBound = 30s;

class ProcessLauncherTest : public ombra::test::SandboxTest {
protected:
    void SetUp() override {
        m_out = m_sandbox.Tmp() / "child.out";
        m_hold = m_sandbox.Tmp() / "child.hold";
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_OUT", m_out.string());
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_HOLD", m_hold.string());
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", std::nullopt);
    }

    // Lets every child we started go and reaps it, so that no test leaves a
    // process behind for the next one.
    void TearDown() override {
        std::error_code ignored;
        fs::remove(m_hold, ignored);
        for (pid_t pid : m_started) {
            m_launcher.Wait(pid, kBound);
        }
    }

    std::optional<pid_t> StartChild(const std::vector<std::string>& args = {}) {
        int error = 0;
        auto pid = m_launcher.Start(TEST_CHILD_EXE, args, &error);
        EXPECT_TRUE(pid.has_value()) << "error " << error;
        if (pid) {
            m_started.push_back(*pid);
        }
        return pid;
    }

    void Hold() { WriteFile(m_hold, "hold"); }
    void Release() { fs::remove(m_hold); }

    // Waits until the child has recorded its arguments, i.e. it is running
    // its own main() and no longer our image or the loader.
    bool WaitForChildOutput() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ReadFile(m_out).find('\n') != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    CProcessLauncher m_launcher;
    fs::path m_out;
    fs::path m_hold;
    std::vector<pid_t> m_started;
};

TEST_F(ProcessLauncherTest, ArgumentsArriveUnchangedWithoutAShell) {
    const fs::path marker = m_sandbox.Root() / "shell-ran";
    const std::vector<std::string> args = {
        "two words",   "\"quoted\"", "$(touch " + marker.string() + ")",
        "a;b",         "*",          "",
        "back\\slash", "'single'",   "tab\there",
    };
    auto pid = StartChild(args);
    ASSERT_TRUE(pid);
    ASSERT_EQ(m_launcher.Wait(*pid, kBound), 0);

    std::string expected = "argc=" + std::to_string(args.size()) + "\n";
    for (const std::string& arg : args) {
        expected += arg + "\n";
    }
    EXPECT_EQ(ReadFile(m_out), expected);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessLauncherTest, ReportsTheExitCode) {
    for (int code : {0, 1, 42, 255}) {
        SCOPED_TRACE(code);
        m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", std::to_string(code));
        auto pid = StartChild();
        ASSERT_TRUE(pid);
        EXPECT_EQ(m_launcher.Wait(*pid, kBound), code);
    }
}

TEST_F(ProcessLauncherTest, PollSeesRunningUntilTheChildEndsThenKeepsItsCode) {
    m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", "7");
    Hold();
    auto pid = StartChild();
    ASSERT_TRUE(pid);

    EXPECT_TRUE(m_launcher.Poll(*pid).running);
    EXPECT_EQ(m_launcher.Wait(*pid, 0ms), std::nullopt);
    EXPECT_EQ(m_launcher.Wait(*pid, 20ms), std::nullopt);
    EXPECT_TRUE(m_launcher.Poll(*pid).running);

    Release();
    EXPECT_EQ(m_launcher.Wait(*pid, kBound), 7);
    // Reaped by now; the status must not turn into "unknown".
    for (int i = 0; i < 2; ++i) {
        const platform::ProcessStatus status = m_launcher.Poll(*pid);
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.exitCode, 7);
    }
    EXPECT_EQ(m_launcher.Wait(*pid, 0ms), 7);
    // Another launcher object sees the same remembered code.
    EXPECT_EQ(CProcessLauncher().Poll(*pid).exitCode, 7);
}

// A signal the parent blocks or ignores must not be blocked or ignored in the
// child, or the child could not be stopped with it.
TEST_F(ProcessLauncherTest, KilledChildReportsTheSignalAndStartsWithDefaultSignals) {
    enum class Parent { Plain, Blocks, Ignores };
    const struct {
        int signal;
        Parent parent;
    } cases[] = {
        {SIGKILL, Parent::Plain},
        {SIGTERM, Parent::Blocks},
        {SIGINT, Parent::Ignores},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        sigset_t set;
        sigset_t previousMask;
        sigemptyset(&set);
        sigaddset(&set, c.signal);
        struct sigaction ignore {};
        struct sigaction previousAction {};
        ignore.sa_handler = SIG_IGN;
        if (c.parent == Parent::Blocks) {
            ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &previousMask), 0);
        }
        if (c.parent == Parent::Ignores) {
            ASSERT_EQ(sigaction(c.signal, &ignore, &previousAction), 0);
        }

        Hold();
        auto pid = StartChild();

        if (c.parent == Parent::Blocks) {
            pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        }
        if (c.parent == Parent::Ignores) {
            sigaction(c.signal, &previousAction, nullptr);
        }
        ASSERT_TRUE(pid);
        // The child holds while the file exists, so only the signal can end
        // it within the bound.
        ASSERT_TRUE(WaitForChildOutput());
        ASSERT_EQ(kill(*pid, c.signal), 0);
        EXPECT_EQ(m_launcher.Wait(*pid, kBound), 128 + c.signal);
        Release();
    }
}

TEST_F(ProcessLauncherTest, ChildDoesNotInheritOurDescriptors) {
    const fs::path secret = m_sandbox.Tmp() / "secret";
    WriteFile(secret, "x");
    // Deliberately without O_CLOEXEC: the launcher must close it anyway.
    const int fd = open(secret.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    Hold();
    auto pid = StartChild();
    close(fd);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(WaitForChildOutput());

    const fs::path fds = fs::path("/proc") / std::to_string(*pid) / "fd";
    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        EXPECT_NE(target, secret) << "inherited as fd " << entry.path().filename();
        ++seen;
    }
    // The listing worked at all: the child has at least its standard streams.
    EXPECT_GE(seen, 3u);
    Release();
    EXPECT_EQ(m_launcher.Wait(*pid, kBound), 0);
}

TEST_F(ProcessLauncherTest, ProgramThatCannotRunGivesNoProcessAndTheError) {
    const fs::path notExecutable = m_sandbox.Tmp() / "plain.txt";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    chmod(notExecutable.c_str(), 0644);
    const struct {
        fs::path program;
        int error;
    } cases[] = {
        {m_sandbox.Tmp() / "no-such-program", ENOENT},
        {m_sandbox.Tmp() / "no-such-folder/program", ENOENT},
        {"", ENOENT},
        {notExecutable, EACCES},
        {m_sandbox.Tmp(), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        int error = 0;
        EXPECT_EQ(m_launcher.Start(c.program, {"arg"}, &error), std::nullopt);
        EXPECT_EQ(error, c.error);
    }
    // Nothing ran, not even as a child that failed to exec.
    EXPECT_FALSE(fs::exists(m_out));
}

TEST_F(ProcessLauncherTest, PidThatIsNotOurChildIsNotRunningWithoutACode) {
    m_sandbox.SetEnv("OMBRA_TEST_CHILD_EXIT", "3");
    auto pid = StartChild();
    ASSERT_TRUE(pid);
    // Zero and negative ids name process groups to waitpid; asking about them
    // must not reap the child above.
    for (pid_t other : {getpid(), pid_t(0), pid_t(-1)}) {
        SCOPED_TRACE(other);
        const platform::ProcessStatus status = m_launcher.Poll(other);
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.exitCode, -1);
        EXPECT_EQ(m_launcher.Wait(other, 0ms), -1);
    }
    EXPECT_EQ(m_launcher.Wait(*pid, kBound), 3);
}

TEST(SplitCommandLineTest, FollowsTheWindowsQuotingRules) {
    using Args = std::vector<std::string>;
    const struct {
        std::string text;
        Args args;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  spaced   out  ", {"spaced", "out"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("tab	inside")", {"tab\tinside"}},
        // 2n backslashes and a quote: n backslashes, the quote groups.
        {R"(\\"a b")", {R"(\a b)"}},
        {R"(\\\\"x")", {R"(\\x)"}},
        // 2n+1 backslashes and a quote: n backslashes and a literal quote.
        {R"(\"a)", {R"("a)"}},
        {R"(\\\"a b)", {R"(\"a)", "b"}},
        {R"("in \" quotes")", {R"(in " quotes)"}},
        // Backslashes not before a quote are literal.
        {R"(C:\dir\file.exe /S)", {R"(C:\dir\file.exe)", "/S"}},
        {R"(a\\b)", {R"(a\\b)"}},
        {R"(trailing\\)", {R"(trailing\\)"}},
        {R"("trailing\\" next)", {R"(trailing\)", "next"}},
        // "" inside a quoted part is a literal quote.
        {R"("a""b")", {R"(a"b)"}},
        {R"("""")", {R"(")"}},
        // An empty quoted argument is an argument.
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"("unterminated arg)", {"unterminated arg"}},
        {R"("C:\Program Files\Ombra\setup.exe" /PAGE 2)",
         {R"(C:\Program Files\Ombra\setup.exe)", "/PAGE", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitCommandLine(c.text), c.args);
    }
}

TEST(SplitCommandLineTest, GivesBackWhatQuoteArgumentQuoted) {
    const std::vector<std::string> tricky = {
        "",
        "plain",
        "two words",
        "tab\there",
        R"(")",
        R"("")",
        R"(a"b)",
        R"(\)",
        R"(trail\)",
        R"(trail\\)",
        R"(trail blank\)",
        R"(\")",
        R"(\\")",
        R"(mix \" and \\" end\)",
        R"(C:\Program Files\)",
        "$(x); *",
    };
    for (const std::string& arg : tricky) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(SplitCommandLine(QuoteArgument(arg)), std::vector<std::string>{arg});
    }
    std::string joined;
    for (const std::string& arg : tricky) {
        joined += (joined.empty() ? "" : " ") + QuoteArgument(arg);
    }
    EXPECT_EQ(SplitCommandLine(joined), tricky);
}

} // namespace
