#pragma once

// A machine on which an ordinary user installs the product: a throw-away
// account runs the real program, which asks for administrator rights
// through the elevation command (the set-user-ID stand-in, as pkexec would)
// and gets its privileged helper. The helper trusts no location the user's
// environment names, so the machine's own folders are the real paths: the
// test runs the user's program in a mount namespace in which folders of the
// test are bound over /opt, /var/opt, /var/lib/ombra, /var/log/ombra and the
// system bus's folder /run/dbus (a private bus with the product service's
// real policy). Nothing of the machine running the tests is touched.

#include "tests/e2e/E2eFixture.h"
#include "tests/support/ThrowawayUser.h"

#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "testbed/pylon-service/PylonService.h"
#include "trust/EmbeddedSignature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombra::test {

class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a throw-away user, a set-user-ID stand-in and mount namespaces "
                            "need root";
        }
        ASSERT_TRUE(m_user.Valid()) << "useradd failed";
        ASSERT_FALSE(SignedPackage::Get().signedPackage.empty()) << "no signed package";
        // The publisher's certificate is for everyone to read, as the file a
        // machine names for it is; its key stays root's.
        ::chmod(Publisher().parent_path().parent_path().c_str(), 0755);
        m_user.MakeFolder(Home() / ".config", 0700);
        m_user.MakeFolder(RuntimeFolder(), 0700);

        for (const char* folder : {"opt", "var-opt", "var-lib-ombra", "var-log-ombra", "bin"}) {
            std::filesystem::create_directories(Machine() / folder);
            ::chmod((Machine() / folder).c_str(), 0755);
        }
        ::chmod(Machine().c_str(), 0755);
        // The elevation command as a real one is installed: root's, set-user-ID.
        std::filesystem::copy_file(ELEVATE_STANDIN_EXE, Elevator());
        ASSERT_EQ(::chmod(Elevator().c_str(), 04755), 0);
        m_bus = std::make_unique<PrivateSystemBus>(
            std::vector<std::filesystem::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";

        // The machine's settings, root's as on a real machine: where the
        // update service is, whom to trust, the runtime present, and the
        // elevation command.
        platform::CSettingsStore machine(m_base / "unused-user-hive.sqlite", MachineHive());
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                      "PylonUrl", m_pylon.BaseUrl()));
        ASSERT_TRUE(
            machine.SetString(platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
                              CVInstallHelper::kPublisherCertificatesValue, Publisher().string()));
        ASSERT_TRUE(machine.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey,
                                     CVInstallHelper::kDotNet4InstallValue, 1));
        ASSERT_TRUE(machine.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey,
                                      "ElevationCommand", Elevator().string()));
        ::chmod(MachineHive().c_str(), 0644);

        m_pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
        OfferProduct(m_pylon);
        OfferDefinitions(m_pylon);
    }

    void TearDown() override {
        // The product service the installer started runs as root in a
        // session of its own; it is told to stop through the bus.
        if (m_bus) {
            const QDBusConnection control = QDBusConnection::connectToBus(
                QString::fromStdString(m_bus->Address()), QStringLiteral("privilege-control"));
            if (ProductServiceOwned(control)) {
                TestbedCommand(control, "Stop");
                PollUntil([&] { return !ProductServiceOwned(control); }, std::chrono::seconds(20));
            }
            QDBusConnection::disconnectFromBus(QStringLiteral("privilege-control"));
        }
        m_bus.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }

    std::filesystem::path Home() const { return m_base / "home"; }
    std::filesystem::path RuntimeFolder() const { return m_base / "run"; }
    std::filesystem::path Machine() const { return m_base / "machine"; }
    std::filesystem::path MachineHive() const {
        return Machine() / "var-lib-ombra/registry.sqlite";
    }
    std::filesystem::path Elevator() const { return Machine() / "bin/elevate"; }
    // The programs the user runs, where the user can reach them whatever
    // folder the build lies in.
    std::filesystem::path Program() const { return m_user.Reachable(INSTALL_OMBRA_EXE); }
    std::filesystem::path Driver() const { return m_user.Reachable(WIZARD_DRIVER_EXE); }
    std::filesystem::path Publisher() const { return SignedPackage::Get().certificate; }
    // Where the product lands: /opt/Ombra as the user's run sees it.
    std::filesystem::path InstallFolder() const { return Machine() / "opt/Ombra"; }
    std::filesystem::path ServiceState() const { return Machine() / "var-opt/Ombra"; }
    std::filesystem::path HelperLog() const {
        return Machine() / "var-log-ombra/InstallOmbraHelper.csv";
    }
    std::filesystem::path UserLog() const {
        return Home() / ".local/state/Ombra/Logs/InstallOmbra.csv";
    }
    std::string StagingFolder() const {
        return "/var/lib/ombra/staging/" + std::to_string(m_user.User().uid);
    }

    // The commands the elevation command ran as root, one line each: the
    // process id and the command.
    std::vector<std::string> ElevatedCommands() const {
        std::vector<std::string> lines;
        std::ifstream in(Elevator().string() + ".commands");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // What a user's session has: their folders, no display.
    std::vector<std::string> UserEnvironment() const {
        return {"QT_QPA_PLATFORM=offscreen",
                "PATH=/usr/bin:/bin",
                "HOME=" + Home().string(),
                "XDG_CONFIG_HOME=" + (Home() / ".config").string(),
                "XDG_RUNTIME_DIR=" + RuntimeFolder().string(),
                "LANG=C.UTF-8"};
    }

    // The argv that runs program as the user on the test's machine.
    std::vector<std::string> OnMachineAsUser(const std::vector<std::string>& program,
                                             std::vector<std::string> environment = {}) const {
        std::vector<std::string> argv{PRIVATE_MOUNTS_EXE,
                                      "--bind",
                                      (Machine() / "opt").string(),
                                      "/opt",
                                      "--bind",
                                      (Machine() / "var-opt").string(),
                                      "/var/opt",
                                      "--bind",
                                      (Machine() / "var-lib-ombra").string(),
                                      "/var/lib/ombra",
                                      "--bind",
                                      (Machine() / "var-log-ombra").string(),
                                      "/var/log/ombra",
                                      "--bind",
                                      m_bus->Folder().string(),
                                      "/run/dbus",
                                      "--"};
        if (environment.empty()) {
            environment = UserEnvironment();
        }
        for (const std::string& word : m_user.RunAs(environment, program)) {
            argv.push_back(word);
        }
        return argv;
    }

    // Runs the program as the user with the arguments, to its end.
    QuietRun RunAsUser(const std::vector<std::string>& args,
                       std::vector<std::string> environment = {}) {
        std::vector<std::string> program{Program().string()};
        program.insert(program.end(), args.begin(), args.end());
        const std::vector<std::string> argv = OnMachineAsUser(program, std::move(environment));
        return RunProgram(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                          false);
    }

    std::filesystem::path m_base = MakeReachableTempFolder("ombra-privilege");
    ThrowawayUser m_user{m_base / "home"};
    Sandbox m_sandbox;
    testbed::PylonService m_pylon;
    std::unique_ptr<PrivateSystemBus> m_bus;
};

} // namespace ombra::test
