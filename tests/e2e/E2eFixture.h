#pragma once

// What the whole-run tests share: the real program started as a process and
// read to its end, and a testbed on which a whole installation can run: the
// update service stand-in offering the signed product installer and threat
// definitions, a private system bus with the product service's policy on
// which the installer starts the product service stand-in, and the settings
// that point the program at all of it.

#include "tests/install/SignedPackage.h"
#include "tests/platform/ToolRunner.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProductTestbed.h"
#include "tests/ui/UiFixture.h"

#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "product/ProductBus.h"
#include "product/ProductServiceQuery.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "trust/EmbeddedSignature.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace ombra::test {

// How long one whole run of the program may take before it counts as hung.
inline constexpr auto kRunBound = std::chrono::seconds(120);

// The process status keeps the low eight bits of an exit code.
inline int Status(int code) {
    return code & 0xFF;
}

struct QuietRun {
    int status = -1;
    std::string out;
    pid_t pid = -1;

    // The output's lines; a terminal's CR LF is a plain line end, and a
    // bar's redraws stay inside their line.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string line;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') {
                continue;
            }
            if (out[i] == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += out[i];
            }
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        return lines;
    }
};

// Whether the lines hold these, in this order (others may come between).
inline bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const auto& line : wanted) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

// Starts the program with its standard output on a pipe, or on a terminal
// (a pseudo-terminal), reads everything it writes until the last writer
// ends, and waits for it; within the bound, else it is killed.
inline QuietRun RunProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& args, bool terminal,
                           std::chrono::milliseconds bound = kRunBound) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    QuietRun run;
    int reader = -1;
    if (terminal) {
        run.pid = ::forkpty(&reader, nullptr, nullptr, nullptr);
        if (run.pid == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    } else {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return run;
        }
        run.pid = ::fork();
        if (run.pid == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(pipe[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe[1]);
        reader = pipe[0];
    }
    if (run.pid < 0) {
        ADD_FAILURE() << "could not start " << program;
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            ADD_FAILURE() << "the run did not end within the bound; output so far:\n" << run.out;
            ::kill(run.pid, SIGKILL);
            break;
        }
        pollfd entry{reader, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) < 0) {
            continue;
        }
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) {
            // End of the pipe, or EIO once the terminal's last writer is gone.
            break;
        }
        run.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    int status = 0;
    if (::waitpid(run.pid, &status, 0) == run.pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
}

#if defined(PRODUCT_INSTALLER_EXE) && defined(PRODUCT_BUS_POLICY)

// The testbed for whole installations. The wizard of the test process (a
// UiTest) and real program processes both run on it: the settings live in
// the sandbox, which both see.
class E2eTest : public UiTest {
protected:
    static constexpr const char* kProgramKey = "SOFTWARE\\Ombra\\InstallOmbra";
    static constexpr const char* kNewerSetupName = "InstallOmbra-7.0.5.0.bin";

    void SetUp() override {
        m_sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
        m_bus = std::make_unique<PrivateSystemBus>(
            std::vector<std::filesystem::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";
        m_state = m_sandbox.SystemRoot() / "var/opt/Ombra";
        std::filesystem::create_directories(m_state);

        ASSERT_TRUE(PrepareInstallMachine(m_sandbox, m_pylon.BaseUrl()));
        m_sandbox.SetEnv("OMBRA_TESTBED_KVAMUI_RECORD", KvamuiRecord().string());

        // No newer setup, the product package and definitions; the removal
        // SDK is not offered, so the removal page has nothing to run.
        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        ombra::test::OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
    }

    void TearDown() override {
        // A service the product installer started is in a session of its
        // own, not the test's child: it is told to stop through the bus.
        if (m_bus && ServiceOwned()) {
            Command("Stop");
            PollUntil([&] { return !ServiceOwned(); }, std::chrono::seconds(20));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("e2e-test-control"));
        m_bus.reset();
    }

    // Starts the run state as the program does with this command line, up
    // to where it would show the wizard; the product service is asked as
    // the program asks it.
    void StartApp(std::vector<std::string> args) {
        m_app.reset();
        CAppServices services = CAppServices::Linux(m_shell);
        services.drives = m_drives;
        services.system = m_system;
        services.launcher = m_launcher;
        services.productService = std::make_shared<product::CProductServiceQuery>();
        m_app = std::make_unique<CInstallOmbraApp>(std::move(services), std::move(args));
        m_app->InitInstance();
    }

    // The product installer offered under this package name, which carries
    // the version it installs.
    void OfferProduct(const std::string& name, const std::string& version) {
        ombra::test::OfferProduct(m_pylon, name, version);
    }

    void OfferNothingNewer() {
        m_pylon.SetManifest(-1, resources::String(resources::IDS_PYLON_SOFTWARE), "*",
                            testbed::BuildManifest({}));
    }

    // The newer setup program, signed by the publisher the settings trust,
    // offered as name; changed, when change is given, after it was signed.
    void OfferNewerSetup(const std::filesystem::path& program = INSTALL_OMBRA_NEXT_EXE,
                         const std::string& name = kNewerSetupName,
                         const std::function<void(const std::filesystem::path&)>& change = {}) {
        const SignedPackage& package = SignedPackage::Get();
        const std::filesystem::path file = m_sandbox.Tmp() / name;
        std::filesystem::copy_file(program, file,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(RunTool({SIGN_FILE_EXE, "--key",
                           (package.certificate.parent_path() / "key.pem").string(), "--cert",
                           package.certificate.string(), file.string()},
                          m_sandbox.Tmp())
                      .exitCode,
                  0);
        if (change) {
            change(file);
        }
        m_pylon.AddPackage(name, ReadFile(file));
        m_pylon.SetManifest(
            -1, "SoftwareInstaller", "*",
            testbed::BuildManifest({testbed::Entry(name, "0.0.0.0", "7.0.5.1", false)}));
    }

    QuietRun RunQuiet(const std::vector<std::string>& args, bool terminal = false) {
        std::vector<std::string> all{"/QUIET"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(INSTALL_OMBRA_EXE, all, terminal);
    }

    // The version of edition 405 the installer records hold; empty when it
    // is not installed.
    std::string InstalledVersion() {
        CVInstalledProgram program;
        program.m_nProductCode = 405;
        return CVInstallHelper::GetInstalledProgramInfo(program, m_store) ? program.m_strVersion
                                                                          : std::string();
    }

    // Installs the product as its own installer would when a person runs
    // it: into folder, with the product service started on the bus.
    void InstallProductDirectly(const std::filesystem::path& folder) {
        const std::filesystem::path package = m_sandbox.Tmp() / kProductPackageName;
        std::filesystem::copy_file(SignedPackage::Get().signedPackage, package);
        const std::string properties = "INSTALLDIR=\"" + folder.string() + "\" BASTIONAGENT=\"" +
                                       (folder / "Bastion 10 Agent").string() + "\" /qn /norestart";
        const ToolResult result =
            RunTool({package.string(), "-s", "-v" + properties}, m_sandbox.Tmp());
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(InstalledVersion(), "7.1.0.0");
    }

    // The first line of the installer's argument record: the package it ran as.
    std::string InstalledPackage(const std::filesystem::path& folder) const {
        const std::string record = ReadFile(folder / ".installer-args");
        return record.substr(0, record.find('\n'));
    }

    // The process that logged the command line holding text; -1 when none.
    pid_t ProcessWithCommandLine(const std::string& text) const {
        for (const auto& line : LogLines(LogPath())) {
            if (line.message.find("Running InstallOmbra with cmdline: ") != std::string::npos &&
                line.message.find(text) != std::string::npos) {
                return std::stoi(line.pid);
            }
        }
        return -1;
    }

    QDBusConnection Control() {
        return QDBusConnection::connectToBus(QString::fromStdString(m_bus->Address()),
                                             QStringLiteral("e2e-test-control"));
    }

    bool ServiceOwned() { return ProductServiceOwned(Control()); }

    // One of the service stand-in's commands; fails the test when it is not
    // answered.
    void Command(const char* member) {
        const QDBusMessage reply = TestbedCommand(Control(), member);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << member << ": " << reply.errorMessage().toStdString();
    }

    std::filesystem::path DefaultFolder() const { return m_sandbox.SystemRoot() / "opt/Ombra"; }
    std::filesystem::path LogPath() const {
        return m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv";
    }
    std::vector<std::string> MessagesOfProcess(pid_t pid) const {
        return MessagesOf(LogLines(LogPath()), std::to_string(pid));
    }
    std::string ReadState(const std::string& file) const { return ReadFile(m_state / file); }
    std::filesystem::path KvamuiRecord() const { return m_sandbox.Root() / "kvamui-starts.txt"; }

    platform::CSettingsStore m_store;
    testbed::PylonService m_pylon;
    std::unique_ptr<PrivateSystemBus> m_bus;
    // The product service's documents: the common application data folder.
    std::filesystem::path m_state;
};

#endif

} // namespace ombra::test
