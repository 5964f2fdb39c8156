#pragma once

#include "product/InstallRecord.h"
#include "product/SinkCoupler.h"
#include "ui/StackedDialog.h"

#include <cstdint>
#include <memory>
#include <string>

class CInstallOmbraApp;
class CInstallSteps;
class CServerConnectionInstance;
struct CProgressFields;
class QLabel;
class QProgressBar;
class QSocketNotifier;

namespace product {
class CPostInstallConfig;
class CProductInstaller;
struct CProductState;
} // namespace product

namespace ui {

// The page that performs the installation: a phase machine that moves on as
// soon as what a phase waits for has ended, with a one-second timer for what
// only polling tells and as a safety net. The long steps run on the worker
// (the runtime setup, the product package, the threat definitions), the
// product installer runs as a child process whose exit the page hears of,
// and the definitions update and the first scan run in the product's
// service, whose events arrive as posted messages. At the end the page hands
// over to the restart, finish or error page.
class CPageProgress : public TStackedPage,
                      public CKVThreatDefinitionsEventsSinkImpl,
                      public CKVScanControlEventsSinkImpl {
public:
    enum ControlId : int {
        IDC_HEADING = 1050,
        IDC_PROGRESS = 1053,
        IDC_STATUS = 1054,
        IDC_STEP_FIRST = 1149, // "Preparing computer" .. "Performing first scan"
        IDC_STEP_STATUS_FIRST = 1155,
    };
    static constexpr int kStepRows = 6;
    static constexpr unsigned kTimerId = 1053;

    // The messages of this page (the worker's are shared with other pages).
    static constexpr unsigned WM_DEFS_UPDATE = 0x8000 + 101;
    static constexpr unsigned WM_DEFS_UPDATE_COMPLETE = 0x8000 + 102;
    static constexpr unsigned WM_SCAN_STATE = 0x8000 + 103;
    static constexpr unsigned WM_SCAN_COMPLETE = 0x8000 + 104;
    static constexpr unsigned WM_PAGE_DONE = 0x8000 + 107;
    // The phase changed (or the installer ended): the machine moves on now.
    static constexpr unsigned WM_PHASE_CHANGED = 0x8000 + 110;

    // The phases; the worker writes 0, 4, 7 and 13.
    enum Phase : int {
        kRuntimeDone = 0,
        kStart = 1,
        kRuntimeRunning = 2,
        kPackageDownload = 3,
        kPackageReady = 4,
        kInstallerRunning = 5,
        kDefsDownload = 6,
        kDefsReady = 7,
        kDefsApplying = 8,
        kDefsApplied = 9,
        kStartScan = 10,
        kScanRunning = 11,
        kDone = 12,
        kFailed = 13,
        kLeaving = 14,
        kDemo = 15,
    };

    // The status line of a run that completes an earlier one's installation.
    static constexpr const char* kCompletingText = "Completing the installation of Ombra...";

    // The failure text when the service could not bring the definitions up
    // to date.
    static constexpr const char* kDefinitionsFailedText =
        "Unable to update the definitions, no scan will be performed.";

    explicit CPageProgress(CInstallOmbraApp& app);
    ~CPageProgress() override;

    void OnShowWindow(bool show, int status) override;
    // Enter does nothing on this page.
    void OnOK() override {}
    // The wizard cannot be left while the installation runs.
    bool QueryCancel() override { return false; }
    bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;
    // The tick: the phase's work, the creeping bar of the phases that cannot
    // measure their progress, and the look at what only polling tells (the
    // runtime setup's progress, an installer the privileged helper runs).
    void OnTimer(unsigned timerId) override;
    // Whether the machine moves on as soon as the phase changes (the
    // default) or only at ticks; tests that tick by hand turn it off.
    void SetEventDriven(bool eventDriven) { m_bEventDriven = eventDriven; }

    // Makes sure the page has its connection to the product service (the
    // restart and finish pages use it too) and returns it.
    CServerConnectionInstance* EnsureConnection();
    // Stores the sample-network choice in the service configuration.
    bool EnableSentryNet(bool enable);

    // ---- The service's events (the sinks only store and post) ----
    void ThreatDefMergeCB(int32_t a, int32_t status, int32_t total, int32_t current) override;
    void ScanProgressStateCB(int32_t state, bool flag) override;

    // ---- The phase machine, public for the tests ----
    int Phase() const;
    void SetPhase(int phase);
    // Marks step row `row` (1 to 6) done and the next one in progress.
    void CompleteStepRow(int row);
    void SetStatusLine(const std::string& text);
    std::string StatusLine() const;
    int ProgressPosition() const;
    void SetProgressPosition(int position);
    bool ApplyDefinitions();
    void OnPageDone();

    // The fields the worker shares with the page.
    std::shared_ptr<CProgressFields> Fields() const { return m_pFields; }

    bool m_bRestartNeeded = true;
    bool m_bDownloadFailed = false;
    unsigned m_nTimerId = 0;
    int32_t m_nDefsEventArg = 0;
    int32_t m_nDefsStatus = 0;
    int32_t m_nDefsTotal = 0;
    int32_t m_nDefsCurrent = 0;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    // One step of the phase machine: the current phase's work.
    void Step();
    // Tells the page of the installer's exit as soon as it happens.
    void WatchInstallerExit();
    void StopWatchingInstaller();
    void StartWorker(int step);
    void ShowRuntimeProgress();
    // The work after a successful install; resumed: completing an earlier
    // run's installation, which is never an update's.
    void AfterInstallerSuccess(const product::CProductState& state, bool resumed = false);
    void StartDefinitions();
    // The connection to the product service and the couplers of its
    // definitions and scan events.
    void EnsureServiceLinks();
    // Adds steps to the record of this installation (begin: starts it anew).
    void Record(uint32_t steps, bool begin = false);
    // Completes the installation an earlier run left unfinished, when the
    // product is installed and the record says so; false when there is none.
    bool ResumeUnfinishedInstall();
    void Decay(double factor);
    product::CPostInstallConfig& PostInstall();
    product::CProductInstaller& Installer();
    void OnThreatDefUpdateCB();
    void OnThreatDefUpdateCompleteCB(uint32_t version, bool success);
    void OnScanProgressStateCB(int32_t state, bool flag);
    void OnScanCompleteCB(int32_t state);
    void ResetProgress();

    CInstallOmbraApp& m_app;
    std::shared_ptr<CProgressFields> m_pFields;
    std::unique_ptr<CThreatDefinitionsSinkCoupler> m_pDefsCoupler;
    std::unique_ptr<CScanControlSinkCoupler> m_pScanCoupler;
    std::unique_ptr<CServerConnectionInstance> m_pConnection;
    std::unique_ptr<product::CProductInstaller> m_pInstaller;
    std::unique_ptr<product::CPostInstallConfig> m_pPostInstall;
    // The worker of the step last started. It stays after its step has
    // ended: the runtime step's chainer still tells how far the runtime
    // setup got.
    std::shared_ptr<CInstallSteps> m_pWorker;
    bool m_bWaitCursor = false;
    // Ticks since the service last reported on the update or scan the page
    // waits for.
    int m_nQuietTicks = 0;
    // How far this installation got, as the next run will read it.
    product::CInstallRecord m_record;
    // The next tick completes the installation an earlier run left.
    bool m_bResuming = false;
    bool m_bEventDriven = true;
    // A step taken by the timer (rather than by a change of phase).
    bool m_bTicking = false;
    // The running installer's process descriptor and its watch.
    int m_nInstallerExitFd = -1;
    std::unique_ptr<QSocketNotifier> m_pInstallerExit;
    // The status line of the running download, put back once a retry runs.
    std::string m_strDownloadStatus;
    QProgressBar* m_progress = nullptr;
    QLabel* m_staticStatus = nullptr;
};

} // namespace ui
