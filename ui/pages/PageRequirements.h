#pragma once

#include "ui/StackedDialog.h"

#include <QPixmap>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class CInstallOmbraApp;
class QLabel;
class QListWidget;

namespace ui {

class CHyperlink;

// The gate before the installation: it shows a downgrade (the wizard can
// only close), the incompatible programs found (the user may uninstall them
// or continue anyway) or a missing internet connection, and otherwise lets
// the wizard pass straight on to the next page.
class CPageRequirements : public TStackedPage {
public:
    enum ControlId : int {
        IDC_SUPPORT_LINK = 1122,
        IDC_BODY = 1127,
        IDC_PICTURE = 1128,
        IDC_TITLE = 1129,
        IDC_SUBTITLE = 1130,
        IDC_CLOSE = 1131,
        IDC_LINE = 1132,
        IDC_PROGRAMS_LINK = 1139,
        IDC_PROGRAM_LIST = 1161,
        IDC_UNINSTALL = 1162,
        IDC_CONTINUE_ANYWAY = 1163,
        IDC_LIVE_CHAT = 1164,
    };

    static constexpr const char* kSystem = "PageRequirements";
    static constexpr const char* kDemoBody = "Demo mode active.";

    explicit CPageRequirements(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnShowWindow(bool show, int status) override;
    void OnOK() override;
    void OnCancel() override;
    // Leaving from here needs no confirmation.
    bool QueryCancel() override { return true; }
    void OnCommand(int id) override;

    // Starts the selected program's uninstaller, waits for the user to come
    // back, then looks for incompatible programs again.
    void UninstallSelected();
    // Leaves the restart command for the next logon, so that a restart
    // caused by an uninstaller resumes the setup on the removal page.
    bool SetupRunOnce();

    // The continue popup the page shows after starting an uninstaller; a
    // modal dialog owned by the main window.
    void ShowContinuePopup();

    bool m_bIncompatibleState = false;
    // Where "Continue Anyway" leads: the removal page, or the progress page
    // once the incompatible programs were shown.
    int m_nContinuePage = 0;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    // The next page of the wizard's list after this one.
    void GoToNextPage();
    // Reaps the uninstallers that have ended; they are never waited for.
    void ReapUninstallers();

    CInstallOmbraApp& m_app;
    QLabel* m_staticBody = nullptr;
    QLabel* m_staticPicture = nullptr;
    QPixmap m_bmpPicture;
    CHyperlink* m_linkSupport = nullptr;
    CHyperlink* m_linkPrograms = nullptr;
    QListWidget* m_listPrograms = nullptr;
    QPushButton* m_btnUninstall = nullptr;
    CHyperlink* m_linkLiveChat = nullptr;
    CHyperlink* m_linkContinueAnyway = nullptr;
    std::vector<pid_t> m_uninstallers;
    // The uninstall commands the privileged helper runs, by its numbers.
    std::vector<uint32_t> m_helperUninstallers;
};

} // namespace ui
