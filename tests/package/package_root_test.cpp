// The download on a machine that has nothing but a desktop's base libraries:
// a minimal Debian with only the packages of the base (make-root.sh), on
// which the download is the setup's only file. It is started there
// (run-in-root.sh: chrooted, in a mount namespace of its own, on the host's
// network, so the testbed outside is reached on loopback) for a whole
// unattended installation, and as a wizard on an X server and on a Wayland
// compositor started outside. While it runs, every shared object it maps
// must come from the folder it unpacked itself into or be one of the base's.

#include "tests/e2e/E2eFixture.h"

#include "app/InstallOmbraApp.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

// Where the build machine keeps its libraries; the testbed's programs find
// them on the test machine under OMBRA_TESTBED_HOST_LIBS.
constexpr const char* kHostLibraries = "/usr/lib/x86_64-linux-gnu";
// What make-root.sh leaves in a finished machine.
constexpr const char* kMachineMark = ".ombra-package-root";
constexpr const char* kWelcomePage = "Page 113 activated.";

// The file names of the base list.
std::vector<std::string> BaseLibraries() {
    std::vector<std::string> names;
    std::ifstream list(OMBRA_BASE_LIBRARIES);
    std::string line;
    while (std::getline(list, line)) {
        line = line.substr(0, line.find('#'));
        line.erase(std::remove_if(line.begin(), line.end(),
                                  [](unsigned char c) { return std::isspace(c) != 0; }),
                   line.end());
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

// Whether file is a shared object's name: "x.so", or "x.so." and a version.
bool IsSharedObject(const std::string& file) {
    for (size_t at = file.find(".so"); at != std::string::npos; at = file.find(".so", at + 1)) {
        if (at + 3 == file.size() || file[at + 3] == '.') {
            return true;
        }
    }
    return false;
}

// Whether file is the library named, under that name or as the versioned
// file it links to (libX11.so.6.4.0 for libX11.so.6).
bool IsFileOf(const std::string& file, const std::string& name) {
    return file == name || (file.size() > name.size() && file.compare(0, name.size(), name) == 0 &&
                            file[name.size()] == '.');
}

bool IsUnder(const fs::path& path, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return path.string().compare(0, prefix.size(), prefix) == 0;
}

// The files a process maps, by their paths on the test machine.
class Mappings {
public:
    std::vector<fs::path> objects;
    fs::path program;
    std::string error;

    // Read from outside, the paths of a chrooted process begin with the
    // machine's own folder.
    static Mappings Of(pid_t pid, const fs::path& machine) {
        Mappings mappings;
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        const fs::path exe = fs::read_symlink(proc + "/exe", ec);
        std::ifstream maps(proc + "/maps");
        if (ec || !maps) {
            mappings.error = "process " + std::to_string(pid) + " is gone";
            return mappings;
        }
        mappings.program = OnMachine(exe.string(), machine);
        std::set<fs::path> seen;
        std::string line;
        while (std::getline(maps, line)) {
            // address, permissions, offset, device, inode, then the path.
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i) {
                fields >> skip;
            }
            std::string path;
            std::getline(fields >> std::ws, path);
            const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
                path.resize(path.size() - deleted.size());
            }
            if (path.empty() || path[0] != '/') {
                continue;
            }
            const fs::path file = OnMachine(path, machine);
            if (IsSharedObject(file.filename().string()) && seen.insert(file).second) {
                mappings.objects.push_back(file);
            }
        }
        return mappings;
    }

    bool Maps(const fs::path& file) const {
        return std::find(objects.begin(), objects.end(), file) != objects.end();
    }
    bool MapsAnyNamed(const std::string& name) const {
        return std::any_of(objects.begin(), objects.end(),
                           [&](const fs::path& file) { return file.filename() == name; });
    }

private:
    static fs::path OnMachine(const std::string& path, const fs::path& machine) {
        const std::string prefix = machine.string();
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/') {
            return path.substr(prefix.size());
        }
        return path;
    }
};

class PackageRootTest : public E2eTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP()
                << "the test machine is entered through chroot and mounts, which need root";
        }
        std::error_code ec;
        m_machine = fs::canonical(OMBRA_PACKAGE_ROOT, ec);
        ASSERT_TRUE(!ec && fs::exists(m_machine / kMachineMark))
            << "the test machine " << OMBRA_PACKAGE_ROOT
            << " is not made; the test PackageRoot.Make makes it (tests/package/make-root.sh)";
        ASSERT_TRUE(fs::is_regular_file(OMBRA_RUN_FILE)) << OMBRA_RUN_FILE << " is not built";
        ASSERT_EQ(::stat(m_machine.c_str(), &m_machineFolder), 0);

        E2eTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The service and window the product installer puts in place, in a
        // folder the machine sees; the build folder stays outside.
        const fs::path payload = m_sandbox.Root() / "payload";
        fs::create_directories(payload);
        fs::copy_file(PRODUCT_SERVICE_EXE, payload / "product-service");
        fs::copy_file(KVAMUI_EXE, payload / "kvamui");
        m_sandbox.SetEnv("OMBRA_PRODUCT_PAYLOAD", payload.string());

        // The download, in the home folder of whoever starts it.
        m_runFile = m_sandbox.Home() / fs::path(OMBRA_RUN_FILE).filename();
        fs::copy_file(OMBRA_RUN_FILE, m_runFile);
        fs::permissions(m_runFile, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    }

    void TearDown() override {
        m_program.Stop();
        E2eTest::TearDown();
        EndMachineProcesses();
        m_compositor.Stop();
        m_xserver.Stop();
    }

    // Starts the download on the machine with these arguments and the test's
    // environment. The machine sees the sandbox, the bus and the publisher
    // the settings trust at their own paths, and the build machine's
    // libraries where only the testbed's programs look for them.
    void StartDownload(const std::vector<std::string>& args) {
        std::vector<std::string> argv{OMBRA_RUN_IN_ROOT,
                                      m_machine.string(),
                                      "--host-libraries",
                                      kHostLibraries,
                                      OMBRA_TESTBED_HOST_LIBS,
                                      "--bind",
                                      m_sandbox.Root().string(),
                                      "--bind",
                                      m_bus->Folder().string(),
                                      "--bind",
                                      SignedPackage::Get().certificate.parent_path().string(),
                                      "--",
                                      m_runFile.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(m_program.Start(argv)) << "could not start " << OMBRA_RUN_IN_ROOT;
        // The process becomes the unpacked program: the loader execs it.
        m_pid = m_program.Pid();
    }

    // Fails the test for every shared object the program maps that neither
    // lies in the folder it was unpacked into nor is a library of the base;
    // the mappings, for more checks.
    Mappings ExpectOnlyOwnAndBaseLibraries() {
        const Mappings mappings = Mappings::Of(m_pid, m_machine);
        EXPECT_TRUE(mappings.error.empty()) << mappings.error;
        if (!mappings.error.empty()) {
            return mappings;
        }
        const fs::path unpacked = m_sandbox.Home() / ".cache/ombra-setup";
        EXPECT_EQ(mappings.program.filename(), "InstallOmbra");
        EXPECT_TRUE(IsUnder(mappings.program, unpacked))
            << "the running program is " << mappings.program << ", not one unpacked under "
            << unpacked;
        const fs::path own = mappings.program.parent_path();
        const std::vector<std::string> base = BaseLibraries();
        std::string offenders;
        for (const auto& file : mappings.objects) {
            const std::string name = file.filename().string();
            const bool inBase =
                std::any_of(base.begin(), base.end(),
                            [&](const std::string& library) { return IsFileOf(name, library); });
            if (IsUnder(file, own) || (inBase && !IsUnder(file, OMBRA_TESTBED_HOST_LIBS))) {
                continue;
            }
            offenders += "  " + file.string() + "\n";
        }
        EXPECT_TRUE(offenders.empty())
            << "the program maps shared objects that are neither its own (" << own.string()
            << ") nor the base's:\n"
            << offenders;
        m_ownFolder = own;
        return mappings;
    }

    // Ends whatever still runs on the machine (the product service, or
    // anything the program left), within a bound.
    void EndMachineProcesses() {
        if (m_machineFolder.st_ino == 0) {
            return;
        }
        const bool ended = PollUntil(
            [&] {
                bool found = false;
                std::error_code ec;
                for (fs::directory_iterator entry("/proc", ec), end; !ec && entry != end;
                     entry.increment(ec)) {
                    const std::string name = entry->path().filename().string();
                    if (name.find_first_not_of("0123456789") != std::string::npos) {
                        continue;
                    }
                    // A process whose root is the machine's folder runs on it.
                    struct stat folder {};
                    const pid_t pid = static_cast<pid_t>(std::stol(name));
                    if (pid > 0 && pid != ::getpid() &&
                        ::stat((entry->path() / "root").c_str(), &folder) == 0 &&
                        folder.st_dev == m_machineFolder.st_dev &&
                        folder.st_ino == m_machineFolder.st_ino) {
                        ::kill(pid, SIGKILL);
                        found = true;
                    }
                }
                return !found;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(ended) << "processes on the test machine would not end";
    }

    std::string LogOfRun() const {
        std::string text;
        for (const auto& message : MessagesOfProcess(m_pid)) {
            text += message + "\n";
        }
        return text;
    }

    fs::path m_machine;
    struct stat m_machineFolder {};
    fs::path m_runFile;
    ChildProcess m_program;
    pid_t m_pid = -1;
    fs::path m_ownFolder;
    ChildProcess m_xserver;
    ChildProcess m_compositor;
};

// A whole unattended installation from the download: installed, configured,
// definitions applied and the first scan started, as the same run from the
// build does it; and while the product installs (after the download), the
// program maps only its own libraries and the base's.
TEST_F(PackageRootTest, AnUnattendedInstallFromTheDownloadCompletes) {
    StartDownload({"/QUIET"});
    std::vector<std::string> lines;
    bool sampled = false;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = m_program.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) {
            break;
        }
        lines.push_back(*line);
        if (!sampled && *line == "Installing Ombra...") {
            sampled = true;
            const Mappings mappings = ExpectOnlyOwnAndBaseLibraries();
            EXPECT_TRUE(mappings.Maps(m_ownFolder / "plugins/platforms/libqoffscreen.so"));
        }
    }
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    const int status = m_program.Wait(std::chrono::seconds(20));
    ASSERT_EQ(status, Status(CInstallOmbraApp::kQuietDone)) << out << LogOfRun();
    EXPECT_TRUE(sampled) << "the installation phase never came:\n" << out;
    EXPECT_THAT(lines, Contains("Ombra is installed.")) << out;
    EXPECT_THAT(lines, Contains("Result: 0 (done)")) << out;

    EXPECT_EQ(InstalledVersion(), "7.1.0.0");
    EXPECT_THAT(InstalledPackage(DefaultFolder()), HasSubstr(kProductPackageName));
    EXPECT_THAT(ReadState("ServiceConfig.xml"), HasSubstr("EmailAV=\"true\""));
    EXPECT_THAT(ReadState("DefinitionUpdateConfig.xml"), HasSubstr("UpdateInterval=\"130\""));
    EXPECT_TRUE(fs::exists(DefaultFolder() / "Definitions/CatID.vdx"));
    const auto messages = MessagesOfProcess(m_pid);
    EXPECT_THAT(messages, Contains(HasSubstr("Scan succeeded")));
    EXPECT_THAT(messages, Contains(HasSubstr("Page 106 activated.")));
}

// The wizard on an X server: the download reaches the welcome page on the
// X11 plugin it carries.
TEST_F(PackageRootTest, TheWizardReachesTheWelcomePageOnAnXServer) {
    const auto xvfb = FindProgram("Xvfb");
    if (!xvfb) {
        GTEST_SKIP() << "needs Xvfb on the PATH (scripts/install-deps installs it)";
    }
    // The server picks a free display; its socket in the abstract namespace
    // belongs to the network the machine shares.
    ASSERT_TRUE(m_xserver.Start({xvfb->string(), "-displayfd", "1", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"}));
    const auto number = m_xserver.ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    m_sandbox.SetEnv("DISPLAY", ":" + *number);
    m_sandbox.SetEnv("WAYLAND_DISPLAY", std::nullopt);
    m_sandbox.SetEnv("QT_QPA_PLATFORM", "xcb");

    StartDownload({});
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(m_pid), kWelcomePage, kRunBound))
        << LogOfRun();
    const Mappings mappings = ExpectOnlyOwnAndBaseLibraries();
    EXPECT_TRUE(mappings.Maps(m_ownFolder / "plugins/platforms/libqxcb.so"));
}

// The wizard on a Wayland compositor without an X server beside it: the
// download reaches the welcome page on the Wayland plugin it carries, and
// never loads the X11 one.
TEST_F(PackageRootTest, TheWizardReachesTheWelcomePageOnAWaylandCompositor) {
    const auto weston = FindProgram("weston");
    if (!weston) {
        GTEST_SKIP() << "needs weston on the PATH (scripts/install-deps installs it)";
    }
    // The compositor's socket lies in the sandbox's runtime folder, which the
    // machine sees at the same path; no XWayland.
    const std::string socket = "ombra-package-test";
    ASSERT_TRUE(m_compositor.Start({weston->string(), "--backend=headless-backend.so",
                                    "--socket=" + socket, "--idle-time=0",
                                    "--log=" + (m_sandbox.Root() / "weston.log").string()}));
    ASSERT_TRUE(PollUntil([&] { return fs::exists(m_sandbox.RuntimeDir() / socket); },
                          std::chrono::seconds(30)))
        << "weston did not start:\n"
        << ReadFile(m_sandbox.Root() / "weston.log");
    m_sandbox.SetEnv("DISPLAY", std::nullopt);
    m_sandbox.SetEnv("WAYLAND_DISPLAY", socket);
    m_sandbox.SetEnv("QT_QPA_PLATFORM", "wayland");

    StartDownload({});
    ASSERT_TRUE(WaitForLogLine(LogPath(), std::to_string(m_pid), kWelcomePage, kRunBound))
        << LogOfRun();
    const Mappings mappings = ExpectOnlyOwnAndBaseLibraries();
    EXPECT_TRUE(mappings.Maps(m_ownFolder / "plugins/platforms/libqwayland-generic.so"));
    EXPECT_FALSE(mappings.MapsAnyNamed("libqxcb.so"));
    EXPECT_FALSE(mappings.MapsAnyNamed("libQt6XcbQpa.so.6"));
}

} // namespace
} // namespace ombra::test
