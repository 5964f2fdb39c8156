// Renders every page of the wizard and its popups into PNG files, at the
// normal and the high-DPI size, so that their look can be checked without a
// desktop:  ombra-screenshots <output folder>
#include "app/InstallOmbraApp.h"
#include "platform/SettingsStore.h"
#include "product/ProductInstaller.h"
#include "resources/StringTable.h"
#include "ui/DialogServices.h"
#include "ui/Graphics.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/StepOwner.h"
#include "ui/pages/PageCheckForUpdates.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageRequirements.h"
#include "ui/pages/PageWinnow.h"
#include "ui/pages/PopupContinue.h"
#include "ui/pages/PopupSentryNet.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// Shell for an app that never talks to the user: setup succeeds, messages are dropped and the main
// dialog never runs.
class CQuietShell : public IAppShell {
public:
    bool Initialise() override { return true; }
    void ShowMessage(const std::string&, Icon) override {}
    void RunMainDialog() override {}
};

// The machine as it is, except that the process is elevated only when the
// picture asks for it.
class CShotSystem : public platform::CSystemInfo {
public:
    // Lets each picture choose elevation through m_bElevated, which main sets for the update
    // pictures and resets after.
    bool IsProcessElevated() const override { return m_bElevated; }
    bool m_bElevated = false;
};

// Answers every question without showing anything.
class CQuietServices : public ui::CQtDialogServices {
public:
    // Each question is answered no, folder choices come back empty as if cancelled, links count as
    // opened and printing does nothing, so no page waits on a window.
    int MessageBox(QWidget*, const std::string&, ui::MessageBoxKind, ui::MessageBoxIcon) override {
        return ui::IDNO;
    }
    std::optional<std::string> ChooseFolder(QWidget*, const std::string&,
                                            const std::string&) override {
        return std::nullopt;
    }
    bool OpenUrl(const std::string&) override { return true; }
    void PrintDocument(QWidget*, QTextDocument&) override {}
};

// Writes folder/name.png, e.g. "out/welcome-highdpi.png", and prints one line per picture, "wrote"
// or "FAILED" with the path, so a run can be checked from its output.
bool SavePicture(const QPixmap& picture, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name + ".png";
    const bool saved = picture.save(path, "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
    return saved;
}

// Shown and given one round of event handling so that it is laid out and painted before the grab,
// then hidden again once captured.
bool Save(QWidget& widget, const QString& folder, const QString& name) {
    widget.show();
    QApplication::processEvents();
    const bool saved = SavePicture(widget.grab(), folder, name);
    widget.hide();
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    // The application object must exist before any widget or font is made.
    QApplication qt(argc, argv);
    // Exit code 2 for wrong usage, 1 when setup fails or any picture fails to save, 0 otherwise.
    if (argc != 2) {
        std::fprintf(stderr, "usage: ombra-screenshots <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // A folder that cannot be made shows up later as FAILED saves rather than here.
    QDir().mkpath(folder);
    if (!ui::RegisterFonts()) {
        std::fprintf(stderr, "ombra-screenshots: the fonts could not be loaded\n");
        return 1;
    }

    // A settings store of its own, so that the pictures do not depend on
    // the machine and the tool changes nothing on it; the finish page finds
    // a product window program in a folder of its own as well.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "ombra-screenshots: no temporary folder\n");
        return 1;
    }
    const QString productFolder = scratch.filePath("product");
    QDir().mkpath(productFolder);
    {
        // An empty file is enough; it is closed when the block ends.
        QFile productUi(productFolder + "/kvamui");
        productUi.open(QIODevice::WriteOnly);
    }
    // Both databases sit in the temporary folder, which is removed with everything in it when main
    // returns.
    auto settings = std::make_shared<platform::CSettingsStore>(
        scratch.filePath("user.sqlite").toStdString(),
        scratch.filePath("machine.sqlite").toStdString());

    auto system = std::make_shared<CShotSystem>();
    CAppServices appServices = CAppServices::Linux(std::make_shared<CQuietShell>());
    appServices.system = system;
    appServices.settings = settings;
    // One app object serves every picture; its fields are set before a page and put back after, so
    // that later pictures start from the defaults.
    CInstallOmbraApp app(std::move(appServices), {});
    auto services = std::make_shared<CQuietServices>();
    bool ok = true;

    // Every picture is taken twice, with "-highdpi" added to the names in the second pass.
    for (const bool highDpi : {false, true}) {
        ui::SetHighDpiOverride(highDpi);
        const QString suffix = highDpi ? "-highdpi" : "";
        const auto page = [&](const QString& name, int pageId,
                              const std::function<void(ui::CInstallOmbraDlg&)>& prepare) {
            // A fresh dialog per picture, so a page's own state never carries into the next one.
            ui::CInstallOmbraDlg dialog(app, services);
            dialog.OnInitDialog();
            if (prepare) {
                prepare(dialog);
            }
            dialog.ShowPage(pageId);
            // A failed save clears ok, but the run goes on.
            ok &= Save(dialog, folder, name + suffix);
        };
        // A page that starts work when it shows is drawn without being shown.
        const auto hiddenPage = [&](const QString& name, int pageId,
                                    const std::function<void(ui::TStackedPage&)>& prepare) {
            ui::CInstallOmbraDlg dialog(app, services);
            dialog.OnInitDialog();
            // The page is fetched without ShowPage, so whatever it starts on activation never
            // runs; prepare is called unchecked, so every caller passes one.
            ui::TStackedPage* shown = dialog.GetPage(pageId);
            if (shown == nullptr) {
                std::printf("FAILED %s: no page %d\n", qPrintable(name), pageId);
                ok = false;
                return;
            }
            prepare(*shown);
            // Only the page itself is grabbed, not the dialog around it.
            ok &= SavePicture(shown->grab(), folder, name + suffix);
        };

        app.m_bUpdate = false;
        app.m_strInstallPath = app.m_strDefaultInstallPath;
        page("welcome", ui::IDD_WELCOME, nullptr);
        // The same page with a non-default install path, restored before the next picture.
        app.m_strInstallPath = "/home/user/Applications/Ombra";
        page("welcome-custom-folder", ui::IDD_WELCOME, nullptr);
        app.m_strInstallPath = app.m_strDefaultInstallPath;
        page("license", ui::IDD_LICENSE, nullptr);
        // No prepare step: the error page with none of its texts set by the tool.
        page("error-empty", ui::IDD_ERROR, nullptr);
        page("error-system-too-old", ui::IDD_ERROR, [](ui::CInstallOmbraDlg& dialog) {
            static_cast<ui::CPageError*>(dialog.GetPage(ui::IDD_ERROR))
                ->SetDetail(resources::String(resources::IDS_REQUIRES_XPSP3_INSTALL));
        });
        page("error-up-to-date", ui::IDD_ERROR, [](ui::CInstallOmbraDlg& dialog) {
            auto* error = static_cast<ui::CPageError*>(dialog.GetPage(ui::IDD_ERROR));
            error->SetTitle(resources::String(281));
            error->SetSubtitle(resources::String(282));
            error->SetDetail(resources::String(283));
            error->SetPicture(ui::LoadPng(504));
            // Only this picture hides the support link.
            error->ShowSupportLink(false);
        });
        // One picture per status text, named after which of the two it is.
        for (const unsigned text : {312u, 315u}) {
            hiddenPage(text == 312 ? "check-for-updates" : "check-for-updates-downloading",
                       ui::IDD_CHECK_FOR_UPDATES, [text](ui::TStackedPage& check) {
                           check.SetDlgItemText(ui::CCheckForUpdates::IDC_STATUS,
                                                resources::String(text));
                       });
        }

        // The progress page at four points of an installation: the rows done
        // so far, the status line and the bar as the phases leave them.
        struct ProgressShot {
            const char* name;
            int rowsDone;
            unsigned status;
            int position;
        };
        for (const ProgressShot& shot : {ProgressShot{"progress-downloading", 2, 247, 38},
                                         ProgressShot{"progress-installing", 3, 249, 61},
                                         ProgressShot{"progress-definitions", 4, 246, 83},
                                         ProgressShot{"progress-scan", 5, 250, 27}}) {
            hiddenPage(shot.name, ui::IDD_PROGRESS, [&shot](ui::TStackedPage& page) {
                auto& progress = static_cast<ui::CPageProgress&>(page);
                // Rows 1 through rowsDone are marked complete; e.g. rowsDone 3 completes rows 1, 2
                // and 3.
                for (int row = 1; row <= shot.rowsDone; ++row) {
                    progress.CompleteStepRow(row);
                }
                progress.SetStatusLine(resources::String(shot.status));
                progress.SetProgressPosition(shot.position);
            });
        }

        // The requirements page in each of its three states.
        app.m_bDowngrade = true;
        page("requirements-downgrade", ui::IDD_REQUIREMENTS, nullptr);
        app.m_bDowngrade = false;
        // Three programs, one of them with an empty uninstall command.
        app.m_mapIncompatiblePrograms = {
            {"Shieldwall Antivirus 2025", "/opt/shieldwall/uninstall"},
            {"GrimGuard Internet Security", "/usr/bin/pkexec apt-get remove grimguard"},
            {"Cobalt Anti-Spyware", ""}};
        app.m_bShowIncompatible = true;
        page("requirements-incompatible", ui::IDD_REQUIREMENTS, nullptr);
        // Cleared afterwards, so the later pictures see no incompatible programs.
        app.m_mapIncompatiblePrograms.clear();
        app.m_bShowIncompatible = false;
        // The flag is set inside prepare, after OnInitDialog and before ShowPage.
        page("requirements-no-internet", ui::IDD_REQUIREMENTS,
             [&app](ui::CInstallOmbraDlg&) { app.m_bInternetAvailable = false; });

        app.m_bUpdate = true;
        // The update page once with the process not elevated and once elevated, through the stub
        // system.
        for (const bool elevated : {false, true}) {
            system->m_bElevated = elevated;
            page(elevated ? "update-elevated" : "update", ui::IDD_UPDATE, nullptr);
        }
        system->m_bElevated = false;
        app.m_bUpdate = false;

        // The removal page in each state it shows, without starting its
        // worker: the page is shown over the start page directly.
        const QString results = folder + "/WinnowResults.xml";
        const auto removal = [&](const QString& name, int state,
                                 const std::function<void(ui::CPageWinnow&)>& prepare) {
            ui::CInstallOmbraDlg dialog(app, services);
            dialog.OnInitDialog();
            // Hiding the page active after OnInitDialog keeps it out of the picture behind the
            // removal page.
            if (ui::TStackedPage* start = dialog.GetPage(dialog.ActivePageId())) {
                start->hide();
            }
            auto* winnow = static_cast<ui::CPageWinnow*>(dialog.GetPage(ui::IDD_WINNOW));
            // Each removal picture points the page at the same results document written below.
            winnow->m_strResultsPath = results.toStdString();
            winnow->ShowState(state);
            if (prepare) {
                prepare(*winnow);
            }
            winnow->show();
            // Raised over its sibling pages before the whole dialog is grabbed.
            winnow->raise();
            ok &= Save(dialog, folder, name + suffix);
        };
        {
            // The results document is written before the removal pictures and deleted after them,
            // in each pass; the file is closed when the block ends.
            QFile document(results);
            document.open(QIODevice::WriteOnly | QIODevice::Truncate);
            document.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Winnow><Products>"
                           "<Product Name=\"Shieldwall Antivirus 2025\"><InstallCheck/></Product>"
                           "<Product Name=\"GrimGuard Internet Security\"><InstallCheck/>"
                           "</Product></Products></Winnow>\n");
        }
        // The download picture also sets its bar, through the page's own message handler.
        removal("winnow-download", ui::CPageWinnow::kDownload,
                [](ui::CPageWinnow& winnow) { winnow.OnMessage(ui::PBM_SETPOS, 450, 0); });
        removal("winnow-scan", ui::CPageWinnow::kScan, nullptr);
        removal("winnow-prompt", ui::CPageWinnow::kPrompt, nullptr);
        // The prompt state with the rescan request shown on top.
        removal("winnow-rescan", ui::CPageWinnow::kPrompt,
                [](ui::CPageWinnow& winnow) { winnow.ShowRescanRequest(); });
        removal("winnow-removing", ui::CPageWinnow::kCleanBeforeReboot, nullptr);
        QFile::remove(results);

        // The restart page for each reason it is shown for, and in update mode.
        for (const int reason : {0, 1}) {
            // Reason 1 gives the picture named restart-removal, any other reason the plain one;
            // the reason goes back to 0 afterwards.
            app.m_nRestartReason = reason;
            page(reason == 1 ? "restart-removal" : "restart", ui::IDD_RESTART, nullptr);
        }
        app.m_nRestartReason = 0;
        app.m_bUpdate = true;
        page("restart-update", ui::IDD_RESTART, nullptr);

        // The finish page with the product's window to go on to, after an
        // update, and with nothing to start.
        settings->SetString(platform::Hive::Machine, product::kServiceKey,
                            product::kInstallDirValue, productFolder.toStdString());
        // The machine setting just written points the product's install folder at the scratch
        // folder with the empty program file; it is deleted after the finish pictures, so each
        // pass sets it afresh.
        app.m_bUpdate = false;
        page("finish", ui::IDD_FINISH, nullptr);
        app.m_bUpdate = true;
        page("finish-update", ui::IDD_FINISH, nullptr);
        app.m_bUpdate = false;
        // Reset straight after, so the next pass starts with it off.
        app.m_bNoLaunch = true;
        page("finish-no-launch", ui::IDD_FINISH, nullptr);
        app.m_bNoLaunch = false;
        settings->DeleteKey(platform::Hive::Machine, product::kServiceKey);
    }
    // The popups are drawn once, at normal size only.
    ui::SetHighDpiOverride(false);

    // Without an owner, each popup is shown and grabbed as a window of its own.
    ui::CPopupContinue continuePopup;
    ok &= Save(continuePopup, folder, "popup-continue");
    ui::CPopupSentryNet sentryNet;
    ok &= Save(sentryNet, folder, "popup-sentrynet");
    return ok ? 0 : 1;
}
