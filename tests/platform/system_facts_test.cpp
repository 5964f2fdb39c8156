// Folders, drive types, the single-instance lock and the system facts.
#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// SandboxTest supplies m_sandbox, whose environment each test edits before it builds a CFolders.
class FoldersTest : public SandboxTest {};

// Pins which source each getter follows: RoamingAppData the state home, LocalAppData the data
// home, and the three system folders below the sandbox's system root at opt, var/opt and usr.
TEST_F(FoldersTest, FollowTheEnvironment) {
    platform::CFolders folders;
    EXPECT_EQ(folders.RoamingAppData(), m_sandbox.StateHome());
    EXPECT_EQ(folders.LocalAppData(), m_sandbox.DataHome());
    EXPECT_EQ(folders.ConfigHome(), m_sandbox.ConfigHome());
    EXPECT_EQ(folders.Temp(), m_sandbox.Tmp());
    EXPECT_EQ(folders.RuntimeDir(), m_sandbox.RuntimeDir());
    EXPECT_EQ(folders.ProgramFiles(), m_sandbox.SystemRoot() / "opt");
    EXPECT_EQ(folders.CommonAppData(), m_sandbox.SystemRoot() / "var/opt");
    EXPECT_EQ(folders.SystemFolder(), m_sandbox.SystemRoot() / "usr");
}

TEST_F(FoldersTest, DefaultsBelowHomeAndRoot) {
    // Unset, empty and relative XDG values all fall back to the defaults.
    m_sandbox.SetEnv("XDG_STATE_HOME", std::nullopt);
    m_sandbox.SetEnv("XDG_DATA_HOME", "");
    // A relative value is ignored like an unset one, so ConfigHome falls back to Home()/.config.
    m_sandbox.SetEnv("XDG_CONFIG_HOME", "relative/config");
    // With OMBRA_ROOT unset, ProgramFiles is expected at /opt itself rather than below the
    // sandbox's system root.
    m_sandbox.SetEnv("OMBRA_ROOT", std::nullopt);
    m_sandbox.SetEnv("TMPDIR", std::nullopt);
    m_sandbox.SetEnv("XDG_CACHE_HOME", std::nullopt);
    // folders is built here but used again after later SetEnv calls, so the getters must read the
    // environment on each call, not once at construction.
    platform::CFolders folders;
    EXPECT_EQ(folders.RoamingAppData(), m_sandbox.Home() / ".local/state");
    EXPECT_EQ(folders.LocalAppData(), m_sandbox.Home() / ".local/share");
    EXPECT_EQ(folders.ConfigHome(), m_sandbox.Home() / ".config");
    EXPECT_EQ(folders.ProgramFiles(), fs::path("/opt"));
    // Without TMPDIR the temporary folder is the user's private cache
    // folder, never the shared /tmp where another account could plant ours.
    EXPECT_EQ(folders.Temp(), m_sandbox.Home() / ".cache");
    // When set, XDG_CACHE_HOME replaces Home()/.cache as the temporary folder; TMPDIR is still
    // unset.
    m_sandbox.SetEnv("XDG_CACHE_HOME", (m_sandbox.Root() / "cache").string());
    EXPECT_EQ(folders.Temp(), m_sandbox.Root() / "cache");

    // With HOME gone and XDG_STATE_HOME unset earlier, RoamingAppData yields nothing, while Temp
    // falls back to /tmp only because no user folder is left.
    m_sandbox.SetEnv("HOME", std::nullopt);
    m_sandbox.SetEnv("XDG_CACHE_HOME", std::nullopt);
    EXPECT_FALSE(folders.RoamingAppData());
    EXPECT_EQ(folders.Temp(), fs::path("/tmp"));
}

// CreatePrivateTempFolder makes a named folder below folders.Temp() and returns its path only when
// it ends up as a real folder with mode 0700.
TEST_F(FoldersTest, PrivateTempFolderRefusesWhatIsNotOurs) {
    platform::CFolders folders;
    const auto made = platform::CreatePrivateTempFolder(folders, "ombra-work");
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // Only the permission bits are compared; 0700 leaves listing, entering and writing to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Made again: the same folder is accepted.
    EXPECT_EQ(platform::CreatePrivateTempFolder(folders, "ombra-work"), made);

    // A planted symlink or a plain file is refused, and so are names that
    // would leave the temporary folder.
    fs::create_directories(m_sandbox.Root() / "elsewhere");
    // planted links to a real folder outside Tmp(), so a check that just followed it would see a
    // folder; it has to be refused as a link.
    fs::create_directory_symlink(m_sandbox.Root() / "elsewhere", m_sandbox.Tmp() / "planted");
    WriteFile(m_sandbox.Tmp() / "file", "x");
    // Each name fails for its own reason: a link, a regular file, a climb out with .., the empty
    // name and .. itself; the name goes into the failure message.
    for (const char* name : {"planted", "file", "../escape", "", ".."}) {
        EXPECT_FALSE(platform::CreatePrivateTempFolder(folders, name)) << name;
    }
    // From Tmp(), ../escape would have led to Root()/escape, so its absence shows that nothing was
    // made before the refusal.
    EXPECT_FALSE(fs::exists(m_sandbox.Root() / "escape"));
}

class DrivesTest : public SandboxTest {
protected:
    // A sysfs tree of our own whose block device entry for the sandbox's
    // file system points at a device folder we describe.
    fs::path FakeDevice(const std::string& removable, bool partition) {
        // The sandbox root's st_dev supplies the major:minor pair that names the fake dev/block
        // entry, so a lookup for the sandbox's device lands in this tree.
        struct stat st {};
        EXPECT_EQ(::stat(m_sandbox.Root().c_str(), &st), 0);
        const fs::path sys = m_sandbox.Root() / "sys";
        const fs::path disk = sys / "devices/disk";
        // For a partition, the device folder is disk/disk1 with a partition file, and removable is
        // written only on the parent disk, so the flag must be read from the disk above.
        const fs::path device = partition ? disk / "disk1" : disk;
        fs::create_directories(device);
        fs::create_directories(sys / "dev/block");
        WriteFile(disk / "removable", removable);
        if (partition) {
            WriteFile(device / "partition", "1");
        }
        // For example, a device with major 8 and minor 1 gets the link sys/dev/block/8:1 pointing
        // at the device folder.
        fs::create_directory_symlink(device, sys / "dev/block" /
                                                 (std::to_string(major(st.st_dev)) + ":" +
                                                  std::to_string(minor(st.st_dev))));
        // The sysfs root is returned because CDrives takes that root, not the device folder.
        return sys;
    }
};

TEST_F(DrivesTest, RemovableFlagOfTheDeviceOrItsDisk) {
    struct Case {
        const char* removable;
        bool partition;
        platform::DriveType expected;
    };
    // The values keep the trailing newline that sysfs files have; the partition cases check that
    // the flag is read from the parent disk.
    const Case cases[] = {
        {"1\n", false, platform::DriveType::Removable},
        {"0\n", false, platform::DriveType::Fixed},
        {"1\n", true, platform::DriveType::Removable},
        {"0\n", true, platform::DriveType::Fixed},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh tree, because create_directory_symlink fails when the
        // previous case's link is still there.
        fs::remove_all(m_sandbox.Root() / "sys");
        const platform::CDrives drives(FakeDevice(c.removable, c.partition));
        // On a memory file system the answer is RamDisk, not what the fake flag says, so the cases
        // cannot be told apart and the test is skipped.
        if (drives.GetDriveType(m_sandbox.Root()) == platform::DriveType::RamDisk) {
            GTEST_SKIP() << "the sandbox lies on a memory file system";
        }
        EXPECT_EQ(drives.GetDriveType(m_sandbox.Root()), c.expected)
            << c.removable << " partition " << c.partition;
    }
}

TEST_F(DrivesTest, NoDeviceMissingPathAndFreeSpace) {
    // The sysfs root does not exist, so no removable flag can be read.
    const platform::CDrives drives(m_sandbox.Root() / "no-sysfs");
    const auto type = drives.GetDriveType(m_sandbox.Root());
    // Without sysfs the sandbox's drive counts as Fixed, or as RamDisk when it lies on a memory
    // file system.
    EXPECT_TRUE(type == platform::DriveType::Fixed || type == platform::DriveType::RamDisk);
    // A path that does not exist gives NoRootDir, not an error.
    EXPECT_EQ(drives.GetDriveType(m_sandbox.Root() / "missing/folder"),
              platform::DriveType::NoRootDir);
    // FreeSpace yields a count for an existing folder, which must be above zero, and nothing for a
    // missing path.
    const auto free = drives.FreeSpace(m_sandbox.Root());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(drives.FreeSpace(m_sandbox.Root() / "missing"));
    // /dev/shm is checked only where it exists, and it is expected as RamDisk even though sysfs is
    // missing.
    if (fs::is_directory("/dev/shm")) {
        EXPECT_EQ(drives.GetDriveType("/dev/shm"), platform::DriveType::RamDisk);
    }
}

class SingleInstanceTest : public SandboxTest {};

TEST_F(SingleInstanceTest, OneHolderAtATime) {
    const std::string name = "Local\\{20C239AB-7A8B-4F98-B403-DFAB8F891E2A}";
    platform::CSingleInstance first(m_sandbox.RuntimeDir(), name);
    platform::CSingleInstance second(m_sandbox.RuntimeDir(), name);
    // The lock file is named after the part of the name that follows Local\\, with .lock added,
    // inside the runtime folder given to the constructor.
    EXPECT_EQ(first.LockPath(),
              m_sandbox.RuntimeDir() / "{20C239AB-7A8B-4F98-B403-DFAB8F891E2A}.lock");
    ASSERT_TRUE(first.Acquire());
    // The second object fails although it lives in the same process as the holder, and it does not
    // count as holding.
    EXPECT_FALSE(second.Acquire());
    EXPECT_FALSE(second.IsHeld());

    // A second holder's release must not remove the first one's file.
    second.Release();
    // A Release from an object that never acquired must leave the holder's file in place.
    EXPECT_TRUE(fs::exists(first.LockPath()));

    first.Release();
    // The holder's Release deletes the lock file, and after that the other object can take the
    // lock.
    EXPECT_FALSE(fs::exists(first.LockPath()));
    EXPECT_TRUE(second.Acquire());
}

TEST_F(SingleInstanceTest, HeldAcrossProcesses) {
    platform::CSingleInstance holder(m_sandbox.RuntimeDir(), "Local\\{lock}");
    ASSERT_TRUE(holder.Acquire());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes its own CSingleInstance and reports through its exit status, 1 if it got the
    // lock and 0 if it was refused; _exit skips the test framework's exit handlers in the child.
    if (child == 0) {
        platform::CSingleInstance other(m_sandbox.RuntimeDir(), "Local\\{lock}");
        ::_exit(other.Acquire() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // A non-zero status means the lock held in the parent did not stop a second process.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child took a lock that was held";
}

class SystemTest : public SandboxTest {};

TEST_F(SystemTest, OsNameServicePackAndMachineId) {
    struct Case {
        const char* osRelease;
        const char* name;
        int servicePack;
    };
    // OsName takes PRETTY_NAME without its quotes (double or single), turns \" back into a quote
    // and percent-encodes the result; ServicePack is the number after the first dot of VERSION_ID,
    // so 12.5 gives 5, 24.04 gives 4, and 12 or an empty value gives 0; without PRETTY_NAME the
    // name is Linux.
    const Case cases[] = {
        {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12.5\"\n",
         "Debian%20GNU%2FLinux%2012%20%28bookworm%29", 5},
        {"PRETTY_NAME='Ubuntu 24.04 LTS'\nVERSION_ID=24.04\n", "Ubuntu%2024.04%20LTS", 4},
        {"PRETTY_NAME=\"Say \\\"hi\\\" & go\"\nVERSION_ID=\"12\"\n", "Say%20%22hi%22%20%26%20go",
         0},
        {"VERSION_ID=\n", "Linux", 0},
    };
    const fs::path etc = m_sandbox.Root() / "etc";
    fs::create_directories(etc);
    WriteFile(etc / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // The same info object is reused while os-release is rewritten for each case, so OsName and
    // ServicePack must read the file again on each call.
    const platform::CSystemInfo info(etc);
    for (const auto& c : cases) {
        WriteFile(etc / "os-release", c.osRelease);
        EXPECT_EQ(info.OsName(), c.name) << c.osRelease;
        EXPECT_EQ(info.ServicePack(), c.servicePack) << c.osRelease;
    }
    // The trailing newline of machine-id is dropped.
    EXPECT_EQ(info.MachineGuid(), "0123456789abcdef0123456789abcdef");
    EXPECT_NE(info.KernelVersion().find('.'), std::string::npos);
    // Elevation is expected to match an effective uid of 0.
    EXPECT_EQ(info.IsProcessElevated(), ::geteuid() == 0);
    EXPECT_TRUE(fs::exists(info.ExecutablePath()));
}

TEST_F(SystemTest, VersionRecordOfAnExecutable) {
    // The real program carries its record; other files have none.
    const auto info = platform::ReadVersionInfo(OMBRA_INSTALL_EXE);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileVersion, OMBRA_EXPECTED_VERSION);
    EXPECT_EQ(info->productVersion, OMBRA_EXPECTED_VERSION);
    // TEST_CHILD_EXE is a real executable without the record, so it yields nothing instead of an
    // error.
    EXPECT_FALSE(platform::ReadVersionInfo(TEST_CHILD_EXE));
    // The literal is split so that the \x7f escape ends before the E, which would otherwise carry
    // on the hex escape; the file starts like an ELF header but is not one.
    WriteFile(m_sandbox.Root() / "text", "\x7f"
                                         "ELF but not really");
    EXPECT_FALSE(platform::ReadVersionInfo(m_sandbox.Root() / "text"));
    EXPECT_FALSE(platform::ReadVersionInfo(m_sandbox.Root() / "missing"));
}

TEST_F(SystemTest, ElevatedCommandHandsOverTheDisplayAndTheUsersFolders) {
    m_sandbox.SetEnv("DISPLAY", ":7");
    m_sandbox.SetEnv("WAYLAND_DISPLAY", std::nullopt);
    m_sandbox.SetEnv("TMPDIR", std::nullopt);
    m_sandbox.SetEnv("XDG_CACHE_HOME", "/home/u/.cache");
    // PKEXEC_UID is set only to show that it is not handed on.
    m_sandbox.SetEnv("PKEXEC_UID", "1000");
    // An empty elevator list falls back to /usr/bin/pkexec; a given list is used word for word as
    // the head.
    const struct {
        std::vector<std::string> elevator;
        std::vector<std::string> head;
    } cases[] = {
        {{}, {"/usr/bin/pkexec"}},
        {{"/usr/local/bin/elevate", "--keep"}, {"/usr/local/bin/elevate", "--keep"}},
    };
    for (const auto& c : cases) {
        const auto command =
            platform::ElevatedCommand(c.elevator, "/opt/x/InstallOmbra", {"/PAGE", "0"});
        std::vector<std::string> argv{command.program.string()};
        argv.insert(argv.end(), command.args.begin(), command.args.end());
        const std::vector<std::string> head(argv.begin(), argv.begin() + c.head.size());
        EXPECT_EQ(head, c.head);
        // /usr/bin/env follows the elevator and sets the variables named as NAME=value words
        // before it starts the program.
        EXPECT_EQ(argv[c.head.size()], "/usr/bin/env");
        const std::string runtime = "XDG_RUNTIME_DIR=" + m_sandbox.RuntimeDir().string();
        for (const std::string& wanted :
             {std::string("DISPLAY=:7"), std::string("XDG_CACHE_HOME=/home/u/.cache"), runtime}) {
            EXPECT_NE(std::find(argv.begin(), argv.end(), wanted), argv.end()) << wanted;
        }
        // Only what is set is handed over, and nothing that says who asked.
        for (const auto& arg : argv) {
            // rfind(prefix, 0) returning 0 means the word starts with that prefix, so no word may
            // begin with TMPDIR= or PKEXEC_UID=.
            EXPECT_NE(arg.rfind("TMPDIR=", 0), 0u);
            EXPECT_NE(arg.rfind("PKEXEC_UID=", 0), 0u);
        }
        // The program and its arguments come last, in their order, after every variable word.
        const std::vector<std::string> tail(argv.end() - 3, argv.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"/opt/x/InstallOmbra", "/PAGE", "0"}));
    }
}

} // namespace
} // namespace ombra::test
