#pragma once

#include "app/InstallOmbraApp.h"
#include "tests/support/Sandbox.h"
#include "ui/DialogServices.h"
#include "ui/Graphics.h"
#include "ui/InstallOmbraDlg.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombra::test {

// The one QApplication of the test process, with the program's fonts.
inline QApplication& TestApplication() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        ui::RegisterFonts();
        return created;
    }();
    return *app;
}

// Processes events until done() holds or the bound passes; the result of done().
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Records what the wizard shows and answers from scripts.
class FakeDialogServices : public ui::IDialogServices {
public:
    int MessageBox(QWidget*, const std::string& text, ui::MessageBoxKind kind,
                   ui::MessageBoxIcon icon) override {
        m_messages.push_back(text);
        m_icons.push_back(icon);
        if (kind == ui::MessageBoxKind::Ok) {
            return ui::IDOK;
        }
        return m_bAnswerYes ? ui::IDYES : ui::IDNO;
    }
    std::optional<std::string> ChooseFolder(QWidget*, const std::string& title,
                                            const std::string& start) override {
        m_chooserTitles.push_back(title);
        m_chooserStarts.push_back(start);
        if (m_folders.empty()) {
            return std::nullopt;
        }
        auto next = m_folders.front();
        m_folders.pop_front();
        return next;
    }
    bool OpenUrl(const std::string& url) override {
        m_urls.push_back(url);
        return true;
    }
    void PrintDocument(QWidget*, QTextDocument& document) override {
        m_printed.push_back(&document);
    }
    bool IsHighContrast() const override { return m_bHighContrast; }

    bool m_bAnswerYes = false;
    bool m_bHighContrast = false;
    std::deque<std::optional<std::string>> m_folders;
    std::vector<std::string> m_messages;
    std::vector<ui::MessageBoxIcon> m_icons;
    std::vector<std::string> m_chooserTitles;
    std::vector<std::string> m_chooserStarts;
    std::vector<std::string> m_urls;
    std::vector<QTextDocument*> m_printed;
};

class UiShell : public IAppShell {
public:
    bool Initialise() override { return true; }
    void ShowMessage(const std::string&, Icon) override {}
    void RunMainDialog() override {}
    // Ends the dialog a test names as the main window, as the real shell
    // ends the wizard it runs; every result asked for is kept.
    void EndMainDialog(int result) override {
        m_endResults.push_back(result);
        if (m_pMainDialog) {
            m_pMainDialog->EndDialog(result);
        }
    }
    QPointer<ui::TStackedDialog> m_pMainDialog;
    std::vector<int> m_endResults;
};

class UiDrives : public platform::IDrives {
public:
    platform::DriveType GetDriveType(const std::filesystem::path& path) const override {
        m_asked.push_back(path);
        return m_type;
    }
    std::optional<uint64_t> FreeSpace(const std::filesystem::path&) const override {
        return m_free;
    }
    platform::DriveType m_type = platform::DriveType::Fixed;
    std::optional<uint64_t> m_free = uint64_t{1} << 40;
    mutable std::vector<std::filesystem::path> m_asked;
};

class UiSystem : public platform::CSystemInfo {
public:
    bool IsXPSP3OrLater() const override { return m_bXPSP3; }
    bool IsProcessElevated() const override { return m_bElevated; }
    std::filesystem::path ExecutablePath() const override { return "/opt/setup/InstallOmbra"; }
    bool m_bXPSP3 = true;
    bool m_bElevated = true;
};

// The real launcher, remembering what it started so that a test can look
// at it and reap it.
class UiLauncher : public platform::CProcessLauncher {
public:
    struct Started {
        std::filesystem::path program;
        std::vector<std::string> args;
        pid_t pid;
    };
    std::optional<pid_t> Start(const std::filesystem::path& program,
                               const std::vector<std::string>& args, int* error) override {
        const auto pid = platform::CProcessLauncher::Start(program, args, error);
        if (pid) {
            m_started.push_back({program, args, *pid});
        }
        return pid;
    }
    std::vector<Started> m_started;
};

// A sandbox, the run state with fake drives and system facts, and the
// wizard's services.
class UiTest : public SandboxTest {
protected:
    UiTest() {
        TestApplication();
        ui::SetHighDpiOverride(false);
        CAppServices services = CAppServices::Linux(m_shell);
        services.drives = m_drives;
        services.system = m_system;
        services.launcher = m_launcher;
        services.now = [this, real = services.now] { return m_fixedNow ? *m_fixedNow : real(); };
        // No test starts a real helper: asking for rights gets the answer
        // the test sets.
        services.obtainRights = [this](std::string* why) {
            ++m_nRightsAsked;
            if (!m_bGrantRights && why != nullptr) {
                *why = "the test refused them";
            }
            return m_bGrantRights;
        };
        m_app = std::make_unique<CInstallOmbraApp>(std::move(services), std::vector<std::string>{});
        m_app->_LoadResources();
    }
    ~UiTest() override {
        ui::SetHighDpiOverride(std::nullopt);
        // Programs the run started are reaped, not left to the test process.
        for (const auto& started : m_launcher->m_started) {
            m_launcher->Wait(started.pid, std::chrono::seconds(20));
        }
    }

    // A wizard on the run state's start page.
    std::unique_ptr<ui::CInstallOmbraDlg> MakeDialog() {
        auto dialog = std::make_unique<ui::CInstallOmbraDlg>(*m_app, m_services);
        dialog->OnInitDialog();
        return dialog;
    }

    std::shared_ptr<UiShell> m_shell = std::make_shared<UiShell>();
    std::shared_ptr<UiDrives> m_drives = std::make_shared<UiDrives>();
    std::shared_ptr<UiSystem> m_system = std::make_shared<UiSystem>();
    std::shared_ptr<UiLauncher> m_launcher = std::make_shared<UiLauncher>();
    std::shared_ptr<FakeDialogServices> m_services = std::make_shared<FakeDialogServices>();
    // The time the run state reads, seconds since 1970; the real clock when unset.
    std::optional<int64_t> m_fixedNow;
    // Whether asking for administrator rights succeeds, and how often the
    // run asked.
    bool m_bGrantRights = true;
    int m_nRightsAsked = 0;
    std::unique_ptr<CInstallOmbraApp> m_app;
};

} // namespace ombra::test
