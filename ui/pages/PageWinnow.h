#pragma once

#include "ui/StackedDialog.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

class CInstallOmbraApp;
class CInstallSteps;
struct CRemovalFields;
class QLabel;
class QListWidget;
class QProgressBar;

namespace ui {

class CHyperlink;

// The conflicting-application removal page: the worker downloads the
// removal SDK (step 2), scans (step 3), and, once the user agrees, registers
// the boot actions (step 4) and performs the post-boot actions (step 5),
// after a restart when the removal needs one. Whatever happens, the page
// ends with the incompatible-programs check, and the installation goes on.
class CPageWinnow : public TStackedPage {
public:
    enum ControlId : int {
        IDC_REMOVE = 1, // "Remove and Continue" / "Continue"
        IDC_UNINSTALL_LINK = 1133,
        IDC_PRODUCT_LIST = 1134,
        IDC_PROGRESS = 1135,
        IDC_STATUS = 1136,
        IDC_REMOVE_TEXT = 1137,
        IDC_TITLE = 1177,
        IDC_EXPLANATION = 1178,
        IDC_STEP_PREPARING = 1179,
        IDC_STEP_PREPARING_STATUS = 1180,
        IDC_STEP_FILES = 1181,
        IDC_STEP_DOWNLOAD = 1182,
        IDC_STEP_INSTALL = 1183,
        IDC_STEP_DEFINITIONS = 1184,
        IDC_STEP_SCAN = 1185,
    };

    enum PageState : int {
        kDownload = 0,
        kScan = 1,
        kPrompt = 2,
        kCleanBeforeReboot = 3,
        kCleanAfterReboot = 4,
    };

    // The machine setting under the program's key that names the programs
    // manager's command (a command text, split into words as a command line
    // is); without it the desktop's handler for software centres opens.
    static constexpr const char* kProgramsManagerValue = "ProgramsManagerCommand";
    static constexpr const char* kDefaultProgramsManager = "/usr/bin/xdg-open appstream:";

    explicit CPageWinnow(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnOK() override;
    // Nothing to ask: the wizard ends at once, even while a step runs.
    bool QueryCancel() override { return true; }
    void OnCancel() override;
    void OnCommand(int id) override;
    bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;

    // Shows the state and starts its worker step.
    void SetPageState(int state);
    // Shows the state alone (SetPageState, and pictures of the page).
    void ShowState(int state);
    // Shows that the next press of the button scans again.
    void ShowRescanRequest();
    void LeaveRemovalPage();
    void LoadProgramList();
    void RequestManualUninstall();
    void OnWinnowDownloadComplete(bool success);
    void OnWinnowScanComplete(bool success, uint32_t found);
    void OnWinnowBootComplete(bool success, uint32_t taken);
    void OnWinnowPostBootComplete(bool success, uint32_t taken);

    int PageState() const { return m_nPageState; }
    bool IsMarquee() const { return m_bMarquee; }

    // The last worker started, for as long as it runs.
    std::weak_ptr<CInstallSteps> m_pWorker;
    // The packages and folder the download step leaves (the page does not
    // read them).
    std::shared_ptr<CRemovalFields> m_pRemovalFields;
    std::string m_strResultsPath;
    uint32_t m_nProductsFound = 0;
    bool m_bRescanRequested = false;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void StartWorker(int step);
    void SetStatus(unsigned stringId);
    void SetMarquee(bool on);
    void ShowBusy();
    bool OpenProgramsManager();

    CInstallOmbraApp& m_app;
    QLabel* m_staticStepPreparing = nullptr;
    QLabel* m_staticStepPreparingStatus = nullptr;
    QListWidget* m_listProducts = nullptr;
    QLabel* m_staticStatus = nullptr;
    QLabel* m_staticRemoveText = nullptr;
    QProgressBar* m_progress = nullptr;
    CHyperlink* m_linkUninstall = nullptr;
    QPushButton* m_btnRemove = nullptr;
    int m_nPageState = kDownload;
    bool m_bMarquee = false;
    // The programs manager last started, reaped when the user comes back.
    std::optional<pid_t> m_programsManager;
};

} // namespace ui
