/*
 * Drives the installation page as a phase machine whose phase and progress values live in the
 * shared CProgressFields. Showing the page sets the phase to kStart (or kDemo) and starts a
 * one-second timer. Each tick, and each WM_PHASE_CHANGED posted when the phase changes, calls
 * Step; Step acts on the current phase and then sets the bar to span minus remaining plus offset.
 * The run goes from the runtime worker through the package download, the product installer,
 * definitions download and apply, and a first scan, ending in kDone or kFailed; events from the
 * service and the workers arrive as page messages. OnPageDone stops the timer, records telemetry
 * and shows the error, restart or finish page. An install record in the settings store lets a
 * later run resume unfinished steps.
 */
#include "ui/pages/PageProgress.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "product/ClientUtils.h"
#include "product/InstallRecord.h"
#include "product/PostInstallConfig.h"
#include "product/ProductInstaller.h"
#include "product/ServerConnection.h"
#include "resources/StringTable.h"
#include "ui/InstallOmbraDlg.h"
#include "worker/InstallSteps.h"

#include "pylon/include/pylon.h"
#include "telemetry/KVMetric.h"
#include "ui/Graphics.h"
#include "ui/StepOwner.h"
#include "ui/pages/PageError.h"
#include "worker/ChainServer.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ui {

namespace {

// Log subsystem tag; kCtxTimer names the context for entries written from Step.
constexpr const char* kSys = "KVMetric";
constexpr const char* kCtxTimer = "CPageProgress::OnTimer";

// A phase that waits for the service's events ends after this many ticks
// without one: a service that went away would otherwise hold the page
// forever.
constexpr int kDefinitionsEventTicks = 30 * 60;
// At one tick a second, 30 * 60 = 1800 ticks is about half an hour. Only timer ticks count,
// because Step also runs on phase-change messages.
constexpr int kScanEventTicks = 30 * 60;

std::string Text(unsigned id) {
    return resources::String(id);
}

// States the scanner reports while it runs: 0 to 7, 108, 109, 114, 117 and 118. Any other state
// counts as the end of the scan.
bool IsScanProgressState(int32_t state) {
    return (state >= 0 && state <= 7) || state == 108 || state == 109 || state == 114 ||
           state == 117 || state == 118;
}

} // namespace

// The fields are shared with the step owners that StartWorker creates, through which the workers
// set the phase and progress.
CPageProgress::CPageProgress(CInstallOmbraApp& app)
    : m_app(app), m_pFields(std::make_shared<CProgressFields>()) {}

CPageProgress::~CPageProgress() {
    // Cleared first, so no phase change posts to a page that is being destroyed.
    m_pFields->SetPhaseListener(nullptr);
    // The notifier goes before the descriptor it watches is closed.
    m_pInstallerExit.reset();
    if (m_nInstallerExitFd >= 0) {
        ::close(m_nInstallerExitFd);
    }
    // The couplers detach from the connection before it goes.
    m_pDefsCoupler.reset();
    m_pScanCoupler.reset();
    m_pConnection.reset();
}

bool CPageProgress::BuildTemplate() {
    auto* heading = AddControl(
        IDC_HEADING, new QLabel("We're now installing Ombra on your computer."), 40, 92, 595, 34);
    heading->setWordWrap(true);
    // Six rows. Row 1 starts as Done and row 2 as In progress, matching what CompleteStepRow(1)
    // sets at kStart; the rest start blank.
    const char* rows[kStepRows] = {"Preparing computer",         "Getting needed files",
                                   "Getting latest Ombra",       "Installing Ombra",
                                   "Getting latest definitions", "Performing first scan"};
    const char* states[kStepRows] = {"Done", "In progress", "", "", "", ""};
    for (int i = 0; i < kStepRows; ++i) {
        // Row i sits at y = 144 + 32 * i, so the sixth row (i = 5) is at 304.
        DescribeStepRow(
            AddControl(IDC_STEP_FIRST + i, new QLabel(rows[i]), 70, 144 + 32 * i, 330, 30),
            states[i]);
        AddControl(IDC_STEP_STATUS_FIRST + i, new QLabel(states[i]), 420, 144 + 32 * i, 215, 30);
    }
    m_staticStatus =
        AddControl(IDC_STATUS, new QLabel("Starting installation..."), 40, 350, 595, 28);
    m_progress = AddControl(IDC_PROGRESS, new QProgressBar, 40, 384, 595, 18);
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName("Installation progress");
    // The hidden default button: Enter does nothing here.
    auto* hidden = AddControl(IDOK, new QPushButton, 0, 0, 1, 1);
    hidden->hide();
    hidden->setFocusPolicy(Qt::NoFocus);
    SetDefaultButton(hidden);
    SetTitleControls(IDC_HEADING);
    return true;
}

bool CPageProgress::OnInitDialog() {
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_HEADING)->setFont(TitleFont());
    for (int i = 0; i < kStepRows; ++i) {
        // Index 1, the row in progress at start, uses the title font; CompleteStepRow later moves
        // that font down the rows.
        GetDlgItem(IDC_STEP_FIRST + i)->setFont(i == 1 ? TitleFont() : TextFont());
        GetDlgItem(IDC_STEP_STATUS_FIRST + i)->setFont(i == 1 ? TitleFont() : TextFont());
    }
    GetDlgItem(IDC_STATUS)->setFont(TextFont());
    setWindowTitle("PageProgress");
    // A change of phase, the worker's included, moves the machine on at
    // once; the page is told through its message queue, on its own thread.
    m_pFields->SetPhaseListener(
        [page = Handle()] { PostPageMessage(page, WM_PHASE_CHANGED, 0, 0); });
    return true;
}

CServerConnectionInstance* CPageProgress::EnsureConnection() {
    // Created on first use and kept for the page's lifetime; the finish page calls this too,
    // before applying its checkbox.
    if (!m_pConnection) {
        m_pConnection = std::make_unique<CServerConnectionInstance>();
    }
    return m_pConnection.get();
}

bool CPageProgress::EnableSentryNet(bool enable) {
    // Creates the post-install settings object on first use.
    return PostInstall().EnableSentryNet(enable);
}

product::CPostInstallConfig& CPageProgress::PostInstall() {
    if (!m_pPostInstall) {
        m_pPostInstall = std::make_unique<product::CPostInstallConfig>(m_app);
    }
    return *m_pPostInstall;
}

product::CProductInstaller& CPageProgress::Installer() {
    if (!m_pInstaller) {
        m_pInstaller = std::make_unique<product::CProductInstaller>(m_app);
    }
    return *m_pInstaller;
}

int CPageProgress::Phase() const {
    return m_pFields->Phase();
}

void CPageProgress::SetPhase(int phase) {
    m_pFields->SetPhase(phase);
}

void CPageProgress::OnShowWindow(bool show, int status) {
    TStackedPage::OnShowWindow(show, status);
    TStackedDialog* host = Host();
    if (show) {
        // The flag keeps override cursors balanced: QApplication stacks them, so a second show
        // must not push another.
        if (!m_bWaitCursor) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            m_bWaitCursor = true;
        }
        if (host) {
            // The close box is off while the page is shown and back on when it hides.
            host->SetCloseBox(false);
        }
        if (QWidget* hidden = GetDlgItem(IDOK)) {
            hidden->setFocus();
        }
        // The id is kept because WM_PHASE_CHANGED runs Step only while it is nonzero; OnPageDone
        // kills the timer and zeroes it.
        m_nTimerId = SetTimer(kTimerId, 1000);
    } else {
        if (m_bWaitCursor) {
            QApplication::restoreOverrideCursor();
            m_bWaitCursor = false;
        }
        if (host) {
            host->SetCloseBox(true);
        }
    }
    // Both showing and hiding reset the phase, so a page shown again starts over at kStart. In
    // demo mode the phase is kDemo, which only pins the bar.
    if (m_app.m_nDemo != 0) {
        m_bRestartNeeded = false;
        SetPhase(kDemo);
    } else {
        SetPhase(kStart);
    }
}

bool CPageProgress::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case WM_DEFS_UPDATE:
    case WM_DEFS_UPDATE_COMPLETE:
        // Only the update this page started and waits for counts; a report
        // before or after it (a service that reconnected and reports again)
        // must not move the install on or back.
        if (Phase() != kDefsApplying) {
            LogMessage(LOG_LEVEL_TRACE, kSys, "CPageProgress::OnMessage",
                       "A definitions report in phase %d is ignored.", Phase());
        } else if (message == WM_DEFS_UPDATE) {
            OnThreatDefUpdateCB();
        } else {
            // wParam carries the definitions version and lParam the success flag, as
            // OnThreatDefUpdateCB posts them.
            OnThreatDefUpdateCompleteCB(static_cast<uint32_t>(wParam), lParam != 0);
        }
        return true;
    case WM_SCAN_STATE:
        // The state arrives in wParam as a 32-bit unsigned value and is cast back to signed;
        // ScanProgressStateCB packs it that way.
        OnScanProgressStateCB(static_cast<int32_t>(wParam), lParam != 0);
        return true;
    case WM_SCAN_COMPLETE:
        OnScanCompleteCB(static_cast<int32_t>(wParam));
        return true;
    case WM_PAGE_DONE:
        OnPageDone();
        return true;
    case WM_PHASE_CHANGED:
        // Only while the page runs the installation: its timer stops once it
        // is done, and a page shown again starts over with its own tick.
        if (m_bEventDriven && m_nTimerId != 0) {
            // m_bEventDriven must be set for phase changes to step the machine between ticks;
            // otherwise only the timer advances it.
            Step();
        }
        return true;
    default:
        return TStackedPage::OnMessage(message, wParam, lParam);
    }
}

void CPageProgress::ResetProgress() {
    // Offset 0, span 100 and remaining 100 put the bar at 100 - 100 + 0 = 0; Decay then shrinks
    // remaining, so the bar climbs toward 100.
    m_pFields->m_dOffset = 0;
    m_pFields->m_dSpan = 100;
    m_pFields->m_dRemaining = 100;
}

void CPageProgress::Decay(double factor) {
    // The bar creeps once a second, whatever else moves the machine.
    if (m_bTicking) {
        // With factor 0.99 and remaining 100, one tick leaves 99 and the bar at 1. After 100 ticks
        // remaining is about 36.6 and the bar at 63.
        m_pFields->m_dRemaining = m_pFields->m_dRemaining.load() * factor;
    }
}

void CPageProgress::OnTimer(unsigned) {
    // m_bTicking marks a timer-driven Step. Only then do Decay and the quiet-tick counters move,
    // so extra steps from phase messages neither speed up the bar nor shorten the timeouts.
    m_bTicking = true;
    Step();
    m_bTicking = false;
}

void CPageProgress::Step() {
    CProgressFields& fields = *m_pFields;
    switch (Phase()) {
    case kStart:
        CompleteStepRow(1);
        // With span and remaining at 0 the bar shows the offset alone, which ShowRuntimeProgress
        // sets.
        fields.m_dRemaining = 0;
        fields.m_dSpan = 0;
        SetPylonLoggingCallback(LogLine);
        SetPhase(kRuntimeRunning);
        // Setting the phase before the worker starts keeps the worker's own phase change from
        // being overwritten by this one.
        StartWorker(7);
        break;
    case kRuntimeRunning:
        ShowRuntimeProgress();
        break;
    case kRuntimeDone:
        CompleteStepRow(2);
        // String 253 in update mode, 247 otherwise. It is kept so the status line can return to it
        // during the download.
        m_strDownloadStatus = Text(m_app.m_bUpdate ? 253 : 247);
        SetStatusLine(m_strDownloadStatus);
        Installer().DetermineInstallExeName();
        // A package given to the program skips the download and goes straight to kPackageReady.
        if (m_app.m_bMsiGiven) {
            fields.m_csPackagePath = m_app.m_strMsi;
            SetPhase(kPackageReady);
        } else {
            ResetProgress();
            SetPylonLoggingCallback(LogLine);
            SetPhase(kPackageDownload);
            StartWorker(0);
        }
        break;
    case kPackageDownload:
    case kDefsDownload: {
        // The worker's download callback moves the bar; while the download
        // waits to try again, the status line says why.
        const std::string note = fields.TakeRetryNote();
        // A retry note is taken once and shown in place of the stored download status. The next
        // tick without a note puts the download status back.
        const std::string& wanted = note.empty() ? m_strDownloadStatus : note;
        if (!wanted.empty() && StatusLine() != wanted) {
            SetStatusLine(wanted);
        }
        break;
    }
    case kPackageReady:
        // A resumed run does not advance the rows again here.
        if (!m_bResuming) {
            CompleteStepRow(3);
        }
        // With no package, an earlier unfinished install is tried first; ResumeUnfinishedInstall
        // returns true while it handles one.
        if (fields.m_csPackagePath.empty() && ResumeUnfinishedInstall()) {
            break;
        }
        if (fields.m_csPackagePath.empty()) {
            // An empty package with nothing to resume means the installed version is current;
            // OnPageDone reports this through the download-failed path.
            m_bRestartNeeded = false;
            m_bDownloadFailed = true;
            m_app.m_bProductInstalled = false;
            fields.m_csInstallFailedMessage = Text(288);
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer,
                       "Currently installed version is current. Nothing to do.");
            SetPhase(kFailed);
            break;
        }
        {
            const std::string status = Text(m_app.m_bUpdate ? 254 : 249);
            SetStatusLine(status);
            ResetProgress();
            // Begin starts a new record holding the installer-started step, plus kUpdate in update
            // mode, so a later run can see that this install did not finish.
            Record(product::kInstallerStarted | (m_app.m_bUpdate ? product::kUpdate : 0u), true);
            // A returned text is a launch failure; no text means the installer is running.
            if (auto failure = Installer().LaunchProductInstaller(fields.m_csPackagePath)) {
                fields.m_csInstallFailedMessage = *failure;
                SetPhase(kFailed);
            } else {
                SetStatusLine(status);
                // Watching the exit lets a finished installer move the phase before the next tick.
                WatchInstallerExit();
                SetPhase(kInstallerRunning);
            }
        }
        break;
    case kInstallerRunning: {
        // Factor 0.99 makes the bar creep more slowly here than in the 0.97 phases.
        Decay(0.99);
        const product::CInstallerExit exit = Installer().EvaluateInstallerExit();
        if (exit.kind != product::CInstallerExit::StillRunning) {
            // Watching stops once the exit is known, whether it succeeded or failed.
            StopWatchingInstaller();
        }
        if (exit.kind == product::CInstallerExit::Failure) {
            fields.m_csInstallFailedMessage = exit.failureText;
            SetPhase(kFailed);
        } else if (exit.kind == product::CInstallerExit::Success) {
            m_bRestartNeeded = exit.restartNeeded;
            fields.m_csPackagePath.clear();
            if (exit.restartNeeded) {
                // The restart need is kept in the record, so a resumed run can restore
                // m_bRestartNeeded.
                Record(product::kRestartNeeded);
            }
            AfterInstallerSuccess(exit.productState);
        }
        break;
    }
    case kDefsReady:
        ResetProgress();
        // ApplyDefinitions must both subscribe to definitions events and start the apply; if
        // either fails, the install ends with string 280.
        if (ApplyDefinitions()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer, "Started applying definitions.");
            SetStatusLine(Text(246));
            // The quiet-tick count starts over for the timeout that waits for definitions events.
            m_nQuietTicks = 0;
            SetPhase(kDefsApplying);
        } else {
            fields.m_csInstallFailedMessage = Text(280);
            SetPhase(kFailed);
        }
        break;
    case kDefsApplying:
        Decay(0.97);
        // Only timer ticks count here: the 1801st tick without an event fails the install.
        if (m_bTicking && ++m_nQuietTicks > kDefinitionsEventTicks) {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer,
                       "The service reported nothing about the definitions update for %d seconds.",
                       kDefinitionsEventTicks);
            fields.m_csInstallFailedMessage = kDefinitionsFailedText;
            SetPhase(kFailed);
        }
        break;
    case kDefsApplied:
        // Definitions events are no longer wanted once the definitions are applied.
        if (m_pDefsCoupler) {
            m_pDefsCoupler->Unadvise();
        }
        // The downloaded definitions package is deleted after it has been applied.
        if (!fields.m_csDefsPackagePath.empty()) {
            ::unlink(fields.m_csDefsPackagePath.c_str());
            fields.m_csDefsPackagePath.clear();
        }
        SetPhase(kStartScan);
        break;
    case kStartScan: {
        CompleteStepRow(5);
        product::CPostInstallConfig& config = PostInstall();
        // The scan setup calls this when it hides the scan results, so the record tells a later
        // run to show them.
        config.m_onHideScanResults = [this] { Record(product::kScanResultsHidden); };
        // Without a scan coupler, started stays false and ScanRunningProcesses is not called.
        const bool started = m_pScanCoupler &&
                             config.ScanRunningProcesses(
                                 *m_pScanCoupler, static_cast<IKVScanControlEventsSinkImpl*>(this));
        // A first scan that an earlier run began hid the results already:
        // this one must show them again when it ends.
        if (m_record.Has(product::kScanResultsHidden)) {
            config.m_bScanConfigChanged = true;
        }
        if (started) {
            Record(product::kFirstScanStarted);
        }
        ResetProgress();
        SetStatusLine(Text(250));
        // On a timer tick, Decay right after ResetProgress takes remaining from 100 to 97, so the
        // bar shows 3 at once; on a message-driven step it stays at 0.
        Decay(0.97);
        m_nQuietTicks = 0;
        if (started) {
            SetPhase(kScanRunning);
        } else {
            // A scan that could not be started sends no event to wait for;
            // it counts as a failed first scan, which never stops the
            // install. Settings it changed for the scan are put back.
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer, "Scan failed");
            PostInstall().RestoreScanConfig();
            // kDone is reached directly; the next Step posts the page-done message.
            SetPhase(kDone);
        }
        break;
    }
    case kScanRunning:
        Decay(0.97);
        if (m_bTicking && ++m_nQuietTicks > kScanEventTicks) {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer,
                       "The service reported nothing about the first scan for %d seconds.",
                       kScanEventTicks);
            // A silent service is treated as a scan that ended with state -1, which logs a failure
            // and still finishes the install.
            OnScanCompleteCB(-1);
        }
        break;
    case kDone:
    case kLeaving:
        // Posted on every Step in kDone or kLeaving until OnPageDone stops the timer; OnPageDone
        // ignores repeats once another page is active.
        PostPageMessage(Handle(), WM_PAGE_DONE, 0, 0);
        SetPhase(kLeaving);
        break;
    case kFailed:
        // kFailed posts nothing itself. The next Step, in kLeaving, posts the page-done message,
        // and OnPageDone shows the error page from the failure text.
        SetPhase(kLeaving);
        break;
    case kDemo:
        fields.m_dRemaining = 0;
        fields.m_dSpan = 0;
        break;
    default:
        break;
    }
    // Example: span 100, remaining 36.6 and offset 0 give 63.4, which is shown as 63.
    const double position = fields.m_dSpan.load() - fields.m_dRemaining.load() + fields.m_dOffset;
    SetProgressPosition(static_cast<int>(std::trunc(position)));
}

void CPageProgress::WatchInstallerExit() {
    StopWatchingInstaller();
    // An installer the privileged helper runs is no child of ours: the tick
    // asks the helper about it.
    const pid_t pid = Installer().ProcessId();
    // With no process id there is no watch, and the tick polls EvaluateInstallerExit as before.
    if (pid <= 0) {
        return;
    }
    // pidfd_open returns a descriptor that becomes readable when the process exits, or -1 when it
    // fails.
    m_nInstallerExitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (m_nInstallerExitFd < 0) {
        return; // the tick looks, as it always did
    }
    // The notifier fires in the page's event loop and posts a phase change, so Step evaluates the
    // exit at once.
    m_pInstallerExit = std::make_unique<QSocketNotifier>(m_nInstallerExitFd, QSocketNotifier::Read);
    connect(m_pInstallerExit.get(), &QSocketNotifier::activated, this, [this] {
        // The descriptor stays readable until it is closed: one report.
        m_pInstallerExit->setEnabled(false);
        PostPageMessage(Handle(), WM_PHASE_CHANGED, 0, 0);
    });
}

void CPageProgress::StopWatchingInstaller() {
    if (m_pInstallerExit) {
        m_pInstallerExit->setEnabled(false);
        // Not deleted from inside its own signal.
        m_pInstallerExit.release()->deleteLater();
    }
    if (m_nInstallerExitFd >= 0) {
        ::close(m_nInstallerExitFd);
        // -1 marks "no descriptor"; the destructor closes only values of 0 or above.
        m_nInstallerExitFd = -1;
    }
}

// For example, -1 is shown as 0 and 101 as 100.
void CPageProgress::SetProgressPosition(int position) {
    // The bar ignores values outside its range; the model stays within it
    // except for rounding at its ends.
    m_progress->setValue(std::clamp(position, m_progress->minimum(), m_progress->maximum()));
}

int CPageProgress::ProgressPosition() const {
    return m_progress->value();
}

void CPageProgress::StartWorker(int step) {
    // Each call replaces the worker pointer. The step owner carries the page handle and the shared
    // fields, so the worker can post messages and set the phase.
    m_pWorker =
        CInstallSteps::Create(m_app, std::make_shared<CPageStepOwner>(Handle(), m_pFields), step);
    m_pWorker->Resume();
}

void CPageProgress::ShowRuntimeProgress() {
    if (!m_pWorker) {
        return;
    }
    // The worker's chain server may not exist yet; the next tick tries again.
    std::shared_ptr<ChainServer> chainer = m_pWorker->m_pChainer.load();
    if (!chainer) {
        return;
    }
    const unsigned download = chainer->GetDownloadSoFar();
    const unsigned install = chainer->GetInstallSoFar();
    unsigned text = 0;
    // 255 is the full scale of both counts, as the offset below shows. A finished download picks
    // string 318; otherwise, any install progress picks 319, and anything else picks 310.
    if (download == 255) {
        text = 318;
    } else if (install != 0) {
        text = 319;
    } else {
        text = 310;
    }
    const std::string status = Text(text);
    if (StatusLine() != status) {
        SetStatusLine(status);
    }
    // Both counts at 255 give 510 * 50 / 255 = 100; a finished download with nothing installed
    // gives 50.
    m_pFields->m_dOffset = static_cast<double>((download + install) * 50 / 255);
}

void CPageProgress::Record(uint32_t steps, bool begin) {
    platform::ISettingsStore* store = m_app.Services().settings.get();
    if (store == nullptr) {
        return;
    }
    // begin replaces the record with these steps; otherwise they are added to it. Without a
    // settings store nothing is recorded.
    if (begin) {
        m_record.Begin(*store, m_app.ProgramKey(), steps);
    } else {
        m_record.Add(*store, m_app.ProgramKey(), steps);
    }
}

bool CPageProgress::ResumeUnfinishedInstall() {
    // Called twice per resume. The first call reads the record, sets m_bResuming and posts a phase
    // change without changing the phase; kPackageReady then calls again, and the second call acts
    // on the record.
    if (!m_bResuming) {
        platform::ISettingsStore* store = m_app.Services().settings.get();
        // Only a run with an installed product code can resume, and an empty record means nothing
        // was left unfinished.
        if (store == nullptr || m_app.m_nInstalledProductCode == 0) {
            return false;
        }
        m_record = product::CInstallRecord::Read(*store, m_app.ProgramKey());
        if (m_record.Empty()) {
            return false;
        }
        LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer,
                   "The last installation of Ombra did not finish (steps [0x%X]); completing it.",
                   m_record.Steps());
        // The status line stands for a tick of its own before the steps
        // put theirs.
        SetStatusLine(kCompletingText);
        m_bResuming = true;
        PostPageMessage(Handle(), WM_PHASE_CHANGED, 0, 0);
        return true;
    }
    m_bResuming = false;
    m_app.m_bProductInstalled = true;
    // The restart need comes from the record, because the earlier run saw the installer's exit.
    m_bRestartNeeded = m_record.Has(product::kRestartNeeded);
    // An update record skips configuration and definitions, as AfterInstallerSuccess does for an
    // update.
    if (m_record.Has(product::kUpdate)) {
        EnsureConnection();
        PostInstall().CheckThreatDefUpdateinterval();
        SetPhase(kDone);
        return true;
    }
    if (!m_record.Has(product::kProductConfigured)) {
        // The installer ran, whether or not the run saw it end: the product
        // is configured as right after the install.
        AfterInstallerSuccess(Installer().DiscoverProductState(), true);
        return true;
    }
    EnsureServiceLinks();
    const bool definitions = m_record.Has(product::kDefinitionsNeeded);
    // If definitions are needed but not applied, they are downloaded again. If they are applied
    // but no first scan started, the scan starts. Otherwise only hidden results remain to be
    // shown.
    if (definitions && !m_record.Has(product::kDefinitionsApplied)) {
        SetPhase(kDefsDownload);
        StartDefinitions();
    } else if (definitions && !m_record.Has(product::kFirstScanStarted)) {
        // Same row change StartDefinitions makes, so the rows look as they would on a fresh run.
        CompleteStepRow(4);
        SetPhase(kStartScan);
    } else {
        // The first scan ran on in the service; only the results it hid
        // are still to be shown.
        if (m_record.Has(product::kScanResultsHidden)) {
            PostInstall().ShowManualScanResults();
        }
        SetPhase(kDone);
    }
    return true;
}

void CPageProgress::EnsureServiceLinks() {
    EnsureConnection();
    // Each link is created once and kept; ApplyDefinitions and the scan reuse them.
    if (!m_pDefsCoupler) {
        m_pDefsCoupler = std::make_unique<CThreatDefinitionsSinkCoupler>();
    }
    if (!m_pScanCoupler) {
        m_pScanCoupler = std::make_unique<CScanControlSinkCoupler>();
    }
}

void CPageProgress::StartDefinitions() {
    CompleteStepRow(4);
    ResetProgress();
    SetPylonLoggingCallback(LogLine);
    // Callers set kDefsDownload before this, so ticks show the download status while the worker
    // runs.
    StartWorker(1);
    m_strDownloadStatus = Text(248);
    SetStatusLine(m_strDownloadStatus);
}

void CPageProgress::AfterInstallerSuccess(const product::CProductState& state, bool resumed) {
    // A resumed run is treated as an install, even in update mode.
    const bool update = m_app.m_bUpdate && !resumed;
    // kDefinitionsNeeded is recorded only outside the update path, so a resumed update record
    // never asks for definitions.
    Record(product::kProductInstalled |
           (state.definitionsMissing && !update ? product::kDefinitionsNeeded : 0u));
    if (update) {
        LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer,
                   "Starting KVAMsvc after update requiring no reboot.");
        EnsureConnection();
        PostInstall().CheckThreatDefUpdateinterval();
        SetPhase(kDone);
        return;
    }
    // The phase is set before configuring, and all configuring happens within this one call, so no
    // tick sees a half-configured product.
    SetPhase(state.definitionsMissing ? kDefsDownload : kDone);
    EnsureServiceLinks();
    product::CPostInstallConfig& config = PostInstall();
    config.CheckThreatDefUpdateinterval();
    if (state.apConfigMissing) {
        // Each setting is enabled only when the product state says its configuration is missing; a
        // failure is logged and the install goes on.
        if (config.EnableActiveProtection()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer, "Active Protection enabled");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer, "Error enabling Active Protection");
        }
    }
    if (state.scanConfigMissing) {
        if (config.EnableAutoDisposition()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer,
                       "Enabled automatic dispositioning for Scheduled Scans.");
        }
        if (config.EnableScheduledScans()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer,
                       "Enabled Scheduled Scans for 11:00 PM Sunday");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer,
                       "Error enabling Scheduled Scans for 11:00 PM Sunday");
        }
    }
    if (state.emailConfigMissing) {
        if (config.EnableEmailAV()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer, "Enabled Email AV for Other clients");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer,
                       "Error enabling Email AV for other clients.");
        }
    }
    if (state.firewallConfigMissing) {
        if (config.EnableFirewallSimpleMode()) {
            LogMessage(LOG_LEVEL_TRACE, kSys, kCtxTimer, "Enabled Firewall Simple Mode");
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSys, kCtxTimer, "Error enabling Firewall in simple mode.");
        }
    }
    if (state.definitionsMissing) {
        // With definitions missing, the sample-network setting is turned off here; the finish page
        // may set it again.
        config.EnableSentryNet(false);
    }
    // Recorded before definitions start, so a resumed run does not configure again.
    Record(product::kProductConfigured);
    if (state.definitionsMissing) {
        StartDefinitions();
    }
}

void CPageProgress::CompleteStepRow(int row) {
    auto restyle = [this](int index, const QFont& font, unsigned text) {
        // Out-of-range indexes are skipped: CompleteStepRow(6) restyles only index 5.
        if (index < 0 || index >= kStepRows) {
            return;
        }
        QWidget* label = GetDlgItem(IDC_STEP_FIRST + index);
        auto* status = Item<QLabel>(IDC_STEP_STATUS_FIRST + index);
        label->hide();
        status->hide();
        label->setFont(font);
        status->setFont(font);
        status->setText(QString::fromStdString(Text(text)));
        // The row's state is read out with its name.
        DescribeStepRow(label, status->text());
        label->show();
        status->show();
    };
    // Rows count from 1, as the steps do: completing row 1 ("Preparing
    // computer") puts row 2 in progress.
    restyle(row - 1, TextFont(), 237);
    // For row 4, index 3 gets the text font and string 237, and index 4 gets the title font and
    // string 243.
    restyle(row, TitleFont(), 243);
}

void CPageProgress::SetStatusLine(const std::string& text) {
    m_staticStatus->hide();
    m_staticStatus->setText(QString::fromStdString(text));
    m_staticStatus->show();
}

std::string CPageProgress::StatusLine() const {
    return m_staticStatus->text().toStdString();
}

bool CPageProgress::ApplyDefinitions() {
    // Synchronization is turned on for the apply and off again in OnThreatDefUpdateCB when a
    // result arrives.
    CServerConnectionInstance::SynchronizeCurrent(true);
    if (!m_pDefsCoupler) {
        m_pDefsCoupler = std::make_unique<CThreatDefinitionsSinkCoupler>();
    }
    const bool advised =
        m_pDefsCoupler->Advise(static_cast<IKVThreatDefinitionsEventsSinkImpl*>(this));
    const bool applied = ClientUtils::ApplyThreatUpdate(m_pFields->m_csDefsPackagePath.c_str());
    // Both steps run before the check, so the coupler stays advised even when the apply fails.
    return advised && applied;
}

void CPageProgress::ThreatDefMergeCB(int32_t a, int32_t status, int32_t total, int32_t current) {
    // The arguments are stored in members, and the page handles them later from its message queue
    // through WM_DEFS_UPDATE.
    m_nDefsEventArg = a;
    m_nDefsStatus = status;
    m_nDefsTotal = total;
    m_nDefsCurrent = current;
    PostPageMessage(Handle(), WM_DEFS_UPDATE, 0, 0);
}

void CPageProgress::ScanProgressStateCB(int32_t state, bool flag) {
    // The signed state travels as a 32-bit unsigned value, so -1 survives the round trip through
    // wParam.
    PostPageMessage(Handle(), WM_SCAN_STATE, static_cast<uintptr_t>(static_cast<uint32_t>(state)),
                    flag ? 1 : 0);
}

void CPageProgress::OnThreatDefUpdateCB() {
    constexpr const char* ctx = "CPageProgress::OnThreatDefUpdateCB";
    // Any definitions event resets the timeout.
    m_nQuietTicks = 0;
    auto localVersion = [] {
        std::string version;
        std::string date;
        ClientUtils::GetLocalDefVersion(version, date);
        return static_cast<uint32_t>(std::strtoul(version.c_str(), nullptr, 10));
    };
    // Status 1 is progress and is only logged; 2, 7 and 100 post a failure; 3 and 4 post a
    // success.
    switch (m_nDefsStatus) {
    case 1:
        if (m_nDefsTotal != 0) {
            LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Applying definitions package [%d] of [%d].",
                       m_nDefsCurrent, m_nDefsTotal);
        }
        break;
    case 2:
    case 7:
    case 100: {
        CServerConnectionInstance::SynchronizeCurrent(false);
        const uint32_t version = localVersion();
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Update Failed.");
        // The local version goes in wParam and the success flag in lParam; OnMessage reads them
        // back.
        PostPageMessage(Handle(), WM_DEFS_UPDATE_COMPLETE, version, 0);
        break;
    }
    case 4:
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "No update available. Definitions are up to date.");
        [[fallthrough]];
    case 3: {
        CServerConnectionInstance::SynchronizeCurrent(false);
        const uint32_t version = localVersion();
        bool fresh = false;
        // Freshness is only logged; it does not change the result.
        ClientUtils::AreDefsFresh(fresh);
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Update Complete. Definitions %s fresh.",
                   fresh ? "are" : "are not");
        PostPageMessage(Handle(), WM_DEFS_UPDATE_COMPLETE, version, 1);
        break;
    }
    default:
        break;
    }
}

void CPageProgress::OnThreatDefUpdateCompleteCB(uint32_t version, bool success) {
    constexpr const char* ctx = "CPageProgress::OnThreatDefUpdateCompleteCB";
    if (success) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Updated the Definition files. Current version is [%d].",
                   static_cast<int>(version));
        // Recorded before the phase moves on, so a resumed run goes straight to the scan.
        Record(product::kDefinitionsApplied);
        SetPhase(kDefsApplied);
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Unable to update the Definitions. Current definitions vresion is [%d].",
                   static_cast<int>(version));
        m_pFields->m_csInstallFailedMessage = kDefinitionsFailedText;
        SetPhase(kFailed);
    }
}

void CPageProgress::OnScanProgressStateCB(int32_t state, bool) {
    constexpr const char* ctx = "CPageProgress::OnScanProgressStateCB";
    m_nQuietTicks = 0;
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Scanner state=<%d>", state);
    // Running states are only logged; any other state posts WM_SCAN_COMPLETE carrying that state.
    if (IsScanProgressState(state)) {
        return;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Scan is complete");
    PostPageMessage(Handle(), WM_SCAN_COMPLETE,
                    static_cast<uintptr_t>(static_cast<uint32_t>(state)), 0);
}

void CPageProgress::OnScanCompleteCB(int32_t state) {
    constexpr const char* ctx = "CPageProgress::OnScanCompleteCB";
    // This also drops a second completion, since the first one moves the phase to kDone.
    if (Phase() != kScanRunning) {
        // A late event after the page stopped waiting for it.
        return;
    }
    // Only states 107 and 111 are logged as success; either way the scan settings are restored and
    // the install finishes.
    if (state == 107 || state == 111) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Scan succeeded");
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx, "Scan failed");
    }
    if (m_pScanCoupler) {
        m_pScanCoupler->Unadvise();
    }
    PostInstall().RestoreScanConfig();
    SetPhase(kDone);
}

namespace {

// A failure's text with where the setup's log lies, for whoever looks into it.
std::string WithLogPath(const std::string& text) {
    const std::string log = CClientLogger::FilePath();
    // With an empty log path the text is returned unchanged; otherwise the path follows after a
    // blank line, in CR LF as SetDetail expects.
    return log.empty() ? text : text + "\r\n\r\nThe setup's log: " + log;
}

} // namespace

void CPageProgress::OnPageDone() {
    constexpr const char* ctx = "CPageProgress::OnPageDone";
    // Stopping the timer first ends the Steps that would post further page-done messages.
    if (m_nTimerId != 0) {
        KillTimer(m_nTimerId);
        m_nTimerId = 0;
    }
    TStackedDialog* host = Host();
    if (!host || host->ActivePageId() != PageId()) {
        // A second page-done message that was already on its way.
        return;
    }
    CKVMetric& metric = m_app.Metric();
    metric.RecordDataPoint("m_bDownloadFailed", m_bDownloadFailed);
    auto* error = dynamic_cast<CPageError*>(host->GetPage(IDD_ERROR));
    const std::string& failure = m_pFields->m_csInstallFailedMessage;
    // m_bDownloadFailed is set only when kPackageReady found nothing to install, and it takes
    // priority over a failure text.
    if (m_bDownloadFailed) {
        metric.RecordDataPoint("theApp.m_nInstalledProductCode", m_app.m_nInstalledProductCode);
        if (error) {
            // With a product already installed the page is a notice with its own picture and no
            // support link; on a new install it is an error with the log path and the support
            // link.
            if (m_app.m_nInstalledProductCode != 0) {
                LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Nothing from PYLON. Will try again later");
                error->SetTitle(Text(281));
                error->SetSubtitle(Text(282));
                error->SetDetail(Text(283));
                error->SetPicture(LoadPng(504));
                error->ShowSupportLink(false);
            } else {
                LogMessage(LOG_LEVEL_ERROR, kSys, ctx, "Nothing from PYLON on new install");
                error->SetTitle(Text(284));
                error->SetSubtitle(Text(291));
                error->SetDetail(WithLogPath(Text(292)));
                error->SetPicture(LoadPng(CPageError::kErrorPicture));
                error->ShowSupportLink(true);
            }
        }
        host->ShowPage(IDD_ERROR);
    } else if (!failure.empty()) {
        metric.RecordDataPoint("m_csInstallFailedMessage", failure);
        LogMessage(LOG_LEVEL_ERROR, kSys, ctx,
                   "Error occurred during transfer. Message displayed: %s", failure.c_str());
        if (error) {
            error->SetTitle(Text(284));
            error->SetSubtitle(Text(287));
            error->SetDetail(WithLogPath(failure));
            error->SetPicture(LoadPng(CPageError::kErrorPicture));
        }
        host->ShowPage(IDD_ERROR);
    } else {
        // Nothing is left to do for a later run.
        if (platform::ISettingsStore* store = m_app.Services().settings.get()) {
            // Clearing the record on success keeps a later run from resuming.
            product::CInstallRecord::Clear(*store, m_app.ProgramKey());
        }
        // The restart page follows when the installer or the record asked for a restart.
        host->ShowPage(m_bRestartNeeded ? IDD_RESTART : IDD_FINISH);
    }
}

} // namespace ui
