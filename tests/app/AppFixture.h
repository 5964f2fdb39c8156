#pragma once

#include "app/InstallOmbraApp.h"
#include "tests/support/Sandbox.h"

#include <memory>
#include <string>
#include <vector>

namespace ombra::test {

// Records what the application asks of the toolkit.
class FakeShell : public IAppShell {
public:
    bool Initialise() override { return m_bInitialises; }
    std::string InitialiseFailure() const override { return m_strFailure; }
    void ShowMessage(const std::string& text, Icon icon) override {
        m_messages.push_back(text);
        m_icons.push_back(icon);
    }
    void RunMainDialog() override { ++m_nDialogRuns; }
    void EndMainDialog(int result) override { m_nEndedWith = result; }

    bool m_bInitialises = true;
    std::string m_strFailure;
    std::vector<std::string> m_messages;
    std::vector<Icon> m_icons;
    int m_nDialogRuns = 0;
    int m_nEndedWith = 0;
};

class FakeDrives : public platform::IDrives {
public:
    platform::DriveType GetDriveType(const std::filesystem::path&) const override { return m_type; }
    std::optional<uint64_t> FreeSpace(const std::filesystem::path&) const override {
        return uint64_t{1} << 40;
    }
    platform::DriveType m_type = platform::DriveType::Fixed;
};

// The real system facts, with the executable path, elevation and the
// version checks answerable by the test.
class FakeSystem : public platform::CSystemInfo {
public:
    bool IsXPSP3OrLater() const override { return m_bXPSP3; }
    bool IsVistaOrLater() const override { return m_bVista; }
    bool IsProcessElevated() const override { return m_bElevated; }
    std::filesystem::path ExecutablePath() const override { return m_exe; }

    bool m_bXPSP3 = true;
    bool m_bVista = true;
    bool m_bElevated = false;
    std::filesystem::path m_exe = "/opt/setup/InstallOmbra";
};

// Real Linux services inside the sandbox, with the shell, drives and system
// facts replaced and a fixed clock.
struct AppHarness {
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<FakeDrives> drives = std::make_shared<FakeDrives>();
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    int64_t now = 1'800'000'000;
    // Whether the privileged helper starts when the run asks for rights, and
    // how often it was asked.
    bool grantRights = true;
    int rightsAsked = 0;

    CAppServices Services() {
        CAppServices services = CAppServices::Linux(shell);
        services.drives = drives;
        services.system = system;
        services.runOnce = std::make_shared<platform::CRunOnce>(
            INSTALL_OMBRA_EXE, std::vector<std::string>{platform::CRunOnce::kRunnerSwitch});
        services.now = [this] { return now; };
        services.obtainRights = [this](std::string* why) {
            ++rightsAsked;
            if (!grantRights && why != nullptr) {
                *why = "the test refused them";
            }
            return grantRights;
        };
        return services;
    }
};

} // namespace ombra::test
