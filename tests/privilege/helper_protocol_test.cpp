// The privileged helper as its channel sees it: a helper that root started
// itself on a socket pair of the test's, in a system root of the test's.
// What it must refuse, it refuses; a request it cannot read ends it with a
// line in its log.
#include "tests/privilege/PrivilegeFixture.h"
#include "tests/removal/RemovalFixture.h"
#include "tests/support/InstalledPrograms.h"

#include "helper/HelperClient.h"
#include "helper/HelperProtocol.h"
#include "trust/Staging.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

class HelperProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root only";
        }
        ASSERT_FALSE(SignedPackage::Get().signedPackage.empty());
        fs::create_directories(Root() / "var/lib/ombra");
        platform::CSettingsStore machine(m_base / "unused-user-hive.sqlite",
                                         Root() / "var/lib/ombra/registry.sqlite");
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine,
                                      CVInstallHelper::kSignatureSettingsKey,
                                      CVInstallHelper::kPublisherCertificatesValue,
                                      SignedPackage::Get().certificate.string()));
    }

    void TearDown() override {
        m_client.reset();
        if (m_socket >= 0) {
            ::close(m_socket);
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    fs::path Root() const { return m_base / "root"; }
    fs::path HelperLog() const { return Root() / "var/log/ombra/InstallOmbraHelper.csv"; }
    fs::path Staging() const { return Root() / "var/lib/ombra/staging/0"; }

    // Starts the helper with one end of a new socket pair as its standard
    // input and output; the test keeps the other.
    void StartHelper(std::vector<std::string> environment = {}) {
        int pair[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        environment.push_back("OMBRA_ROOT=" + Root().string());
        environment.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string program = INSTALL_OMBRA_EXE;
        std::string role = helper::kHelperSwitch;
        char* argv[] = {program.data(), role.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
        ::posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
        ASSERT_EQ(::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pair[1]);
        m_socket = pair[0];
    }

    // Greets the helper as the wizard does.
    void Connect() {
        StartHelper();
        std::string why;
        m_client = helper::CHelperClient::Attach(::dup(m_socket), -1, &why);
        ASSERT_TRUE(m_client) << why;
    }

    // The helper's exit status once it has ended (within the bound), else -1.
    int Wait() {
        int status = -1;
        const bool ended =
            PollUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, kBound);
        m_pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The result code of a process the helper started, once it has ended
    // (within the bound); nullopt when it did not end or the helper did not
    // answer.
    std::optional<int> ResultOf(uint32_t process) {
        std::optional<helper::CHelperClient::CPollResult> seen;
        PollUntil(
            [&] {
                seen = m_client->Poll(process);
                return !seen || !seen->running;
            },
            kBound);
        if (!seen || seen->running) {
            return std::nullopt;
        }
        return seen->resultCode;
    }

    fs::path m_base = MakeReachableTempFolder("ombra-helper");
    pid_t m_pid = -1;
    int m_socket = -1;
    std::shared_ptr<helper::CHelperClient> m_client;
};

std::string Hello() {
    return helper::CMessageWriter(helper::MessageType::Hello)
        .PutU32(helper::kProtocolVersion)
        .Bytes();
}

TEST_F(HelperProtocolTest, AMalformedRequestEndsTheHelperWithALineInItsLog) {
    struct Case {
        const char* name;
        bool greetFirst;
        std::string bytes;
        bool withDescriptor;
    };
    const std::string poll = helper::CMessageWriter(helper::MessageType::Poll).PutU32(1).Bytes();
    const Case cases[] = {
        {"cut short", false, std::string("\x01\x00", 2), false},
        {"unknown type", false, helper::CMessageWriter(helper::MessageType(99)).Bytes(), false},
        {"a request before the greeting", false, poll, false},
        {"bytes left over", false, Hello() + "x", false},
        {"a descriptor the request does not take", true, poll, true},
        {"longer than a message may be", true, std::string(helper::kMaxMessage + 1, 'x'), false},
        {"an answer sent as a request", true,
         helper::CMessageWriter(helper::MessageType::Ready).Bytes(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(HelperLog());
        StartHelper();
        if (c.greetFirst) {
            ASSERT_TRUE(helper::SendPacket(m_socket, Hello()));
            helper::CPacket ready;
            ASSERT_EQ(helper::ReceivePacket(m_socket, ready), helper::ReceiveResult::Ok);
        }
        // Too long for SendPacket, which refuses to build such a message.
        if (c.bytes.size() > helper::kMaxMessage) {
            ASSERT_EQ(::send(m_socket, c.bytes.data(), c.bytes.size(), 0),
                      static_cast<ssize_t>(c.bytes.size()));
        } else {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_TRUE(helper::SendPacket(
                m_socket, c.bytes, c.withDescriptor ? std::vector<int>{null} : std::vector<int>{}));
            ::close(null);
        }
        EXPECT_EQ(Wait(), 2);
        EXPECT_THAT(ReadUtf16File(HelperLog()), HasSubstr("Malformed request from the wizard"));
        ::close(m_socket);
        m_socket = -1;
    }
}

TEST_F(HelperProtocolTest, TheHelperEndsWhenTheWizardCloses) {
    Connect();
    m_client.reset();
    ::close(m_socket);
    m_socket = -1;
    EXPECT_EQ(Wait(), 0);
    EXPECT_THAT(ReadUtf16File(HelperLog()), HasSubstr("The wizard closed the channel"));
}

TEST_F(HelperProtocolTest, AHelperForAnotherUserRefusesAChannelThatIsNotTheirs) {
    // The elevation command says the helper works for uid 4242, but the
    // other end of its channel is root's.
    StartHelper({"PKEXEC_UID=4242"});
    EXPECT_EQ(Wait(), 2);
    EXPECT_FALSE(fs::exists(HelperLog()));
}

TEST_F(HelperProtocolTest, OnlyAPackageThatVerifiesInTheStagingFolderRuns) {
    Connect();
    const fs::path install = m_base / "opt/Ombra";
    const std::vector<std::string> arguments = platform::SplitCommandLine(
        std::string(kProductPackageName) + " -s -v\"INSTALLDIR=\\\"" + install.string() +
        "\\\" BASTIONAGENT=\\\"" + install.string() + "/Bastion 10 Agent\\\" /qn /norestart\"");

    // The same program without the publisher's signature: refused, not run,
    // and nothing of it is left in root's folder.
    const fs::path unsigned_ = m_base / kProductPackageName;
    fs::copy_file(PRODUCT_INSTALLER_EXE, unsigned_);
    int fd = ::open(unsigned_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    EXPECT_FALSE(m_client->StartPackage(helper::PackageKind::Product, fd, install.string(),
                                        arguments, "InstallOmbra.exe", "", &why));
    ::close(fd);
    EXPECT_THAT(why, HasSubstr("could not be verified"));
    EXPECT_FALSE(fs::exists(install / ".installer-process"));
    EXPECT_FALSE(fs::exists(Staging() / "packages" / kProductPackageName));

    // The signed package runs, from the helper's copy, which goes once the
    // installer has ended.
    fd = ::open(SignedPackage::Get().signedPackage.c_str(), O_RDONLY | O_CLOEXEC);
    const auto process = m_client->StartPackage(helper::PackageKind::Product, fd, install.string(),
                                                arguments, "InstallOmbra.exe", "", &why);
    ::close(fd);
    ASSERT_TRUE(process) << why;
    EXPECT_EQ(ResultOf(*process), 0);
    const std::string record = ReadFile(install / ".installer-process");
    EXPECT_THAT(record, HasSubstr("uid=0\n"));
    EXPECT_THAT(record,
                HasSubstr("exe=" + (Staging() / "packages" / kProductPackageName).string()));
    // The installer got root's clean environment, not the helper's caller's.
    EXPECT_THAT(record, HasSubstr("home=/root\n"));
    EXPECT_FALSE(fs::exists(Staging() / "packages" / kProductPackageName));
}

TEST_F(HelperProtocolTest, OnlyTheProductServicesPrivilegedMethodsAreForwarded) {
    Connect();
    struct Case {
        const char* interfaceName;
        const char* member;
        const char* path;
    };
    const Case cases[] = {
        // Readable by everyone: there is nothing to forward.
        {"com.ombra.KVAMService.IKVScanControl", "GetConfig",
         "/com/ombra/KVAMService/KVScanControl"},
        // Another service altogether.
        {"org.freedesktop.login1.Manager", "Reboot", "/org/freedesktop/login1"},
        // The stand-in's own commands.
        {"com.ombra.KVAMService.Testbed", "Stop", "/com/ombra/KVAMService/Testbed"},
        // A privileged method, but on an object that is not the service's.
        {"com.ombra.KVAMService.IKVService", "SetConfig", "/org/freedesktop/DBus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interfaceName) + "." + c.member);
        const auto result = m_client->Call(":1.1", c.path, c.interfaceName, c.member, {});
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(m_client->Connected());
    }
}

TEST_F(HelperProtocolTest, RootLoadsTheRemovalSdkOnlyWhenItVerifiesInRootsFolder) {
    Connect();
    // A library that marks itself loaded, as the SDK package of an attacker
    // would carry it: unsigned. The scan fails and the library is never
    // loaded, neither from the package nor from root's copy.
    const std::string library = ReadFile(LOADED_MARKER_LIBRARY);
    const fs::path sdk = m_base / "WinnowSdk.zip";
    const fs::path defs = m_base / "WinnowDefs.zip";
    WriteFile(sdk, ZipOf({{"WinnowSdk.so", library}}));
    WriteFile(defs, ZipOf({{"WinnowDefinitions.txt", "version 1\nreboot no\n"}}));
    int sdkFd = ::open(sdk.c_str(), O_RDONLY | O_CLOEXEC);
    int defsFd = ::open(defs.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = m_client->Removal(3, sdkFd, defsFd);
    ::close(sdkFd);
    ::close(defsFd);
    ASSERT_TRUE(result.answered);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(fs::exists(Staging() / "WinnowSdk/WinnowSdk.so.loaded"));
    EXPECT_THAT(ReadUtf16File(HelperLog()), HasSubstr("is not signed by the publisher"));

    // After a restart the boot and post-boot steps act only on what a scan
    // left in root's folder; with nothing verified there they refuse.
    for (int step : {4, 5}) {
        result = m_client->Removal(step);
        ASSERT_TRUE(result.answered);
        EXPECT_FALSE(result.success) << step;
    }
    EXPECT_FALSE(fs::exists(Staging() / "WinnowSdk/WinnowSdk.so.loaded"));
}

TEST_F(HelperProtocolTest, AnUninstallCommandComesFromTheMachineNeverFromTheWizard) {
    // A conflicting program whose uninstall command, in root's settings,
    // leaves a mark with its arguments.
    const fs::path script = m_base / "uninstall.sh";
    const fs::path mark = m_base / "uninstalled";
    WriteFile(script, "#!/bin/sh\necho \"$@\" > " + mark.string() + "\n");
    ::chmod(script.c_str(), 0755);
    {
        platform::CSettingsStore machine(m_base / "unused-user-hive.sqlite",
                                         Root() / "var/lib/ombra/registry.sqlite");
        WriteUninstallEntry(machine, kEntrySubkey, kEntryName,
                            platform::QuoteArgument(script.string()) + " --entry " + kEntrySubkey);
    }
    Connect();

    // Named by the program: the machine's command runs, as root.
    std::string why;
    const auto process = m_client->StartPackage(helper::PackageKind::Uninstaller, -1, {},
                                                {kEntryName}, {}, {}, &why);
    ASSERT_TRUE(process) << why;
    EXPECT_EQ(ResultOf(*process), 0);
    EXPECT_EQ(ReadFile(mark), std::string("--entry ") + kEntrySubkey + "\n");

    // A command in place of a name is no program's: nothing runs.
    fs::remove(mark);
    EXPECT_FALSE(m_client->StartPackage(helper::PackageKind::Uninstaller, -1, {},
                                        {script.string() + " --entry x"}, {}, {}, &why));
    EXPECT_THAT(why, HasSubstr("no uninstall command"));
    EXPECT_FALSE(fs::exists(mark));
}

TEST(ReadRegularFileTest, ReadsOnlyRegularFilesWithoutBlockingAndWithinTheBound) {
    const fs::path base = MakeReachableTempFolder("ombra-read");
    WriteFile(base / "log", std::string(100, 'x'));
    fs::create_symlink(base / "log", base / "link");
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path file;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {base / "log", std::string(100, 'x')},
        {base / "link", std::nullopt}, // a link is not followed
        {base / "fifo", std::nullopt}, // a pipe nobody writes would block
        {"/dev/zero", std::nullopt},   // a device never ends
        {base / "missing", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trust::ReadRegularFile(c.file, 4096), c.expected) << c.file;
    }
    EXPECT_EQ(trust::ReadRegularFile(base / "log", 10), std::string(10, 'x'));
    std::error_code ec;
    fs::remove_all(base, ec);
}

} // namespace
} // namespace ombra::test
