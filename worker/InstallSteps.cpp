/*
 * Runs one numbered install step on a detached thread, and turns any exception into the same
 * report the step gives when it fails on its own. Create puts the object behind a shared_ptr so
 * that Resume can hand the thread a strong reference. Resume first registers with the app's
 * running-workers set, whose cancel callback stops the step through a weak pointer. Run picks the
 * step's routine by number. RunStep2 and RunStep6 chain their fetches and end by posting to the
 * owner, with 1 or 0 in wParam.
 */
#include "worker/InstallSteps.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "pylon/include/pylon.h"
#include "resources/StringTable.h"

#include <thread>

namespace {

constexpr const char* kSystem = "KVMetric";
constexpr const char* kCtxRun = "CInstallSteps::Run";

} // namespace

std::shared_ptr<CInstallSteps> CInstallSteps::Create(CInstallOmbraApp& app,
                                                     std::shared_ptr<IStepOwner> owner, int step) {
    // The constructor is private, so make_shared cannot reach it; the object is created with new
    // inside a member instead.
    return std::shared_ptr<CInstallSteps>(new CInstallSteps(app, std::move(owner), step));
}

CInstallSteps::CInstallSteps(CInstallOmbraApp& app, std::shared_ptr<IStepOwner> owner, int step)
    : m_nStep(step), m_pOwner(std::move(owner)), m_app(app) {}

CInstallSteps::~CInstallSteps() = default;

void CInstallSteps::Resume() {
    // The exchange lets only the first call go on, even when two threads call at once, so a step
    // gets at most one thread and one worker registration.
    if (m_bStarted.exchange(true)) {
        return;
    }
    // The thread owns the object while it runs. The run's end cancels it
    // and waits for it: the token goes last, once the step is gone.
    CRunningWorkers::Token token = m_app.Workers().Enter([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->Stop();
        }
    });
    // An empty token means the app takes no new workers: the step never runs and its owner gets no
    // message.
    if (!token) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CInstallSteps::Resume",
                   "Step %d not started: the run is ending.", m_nStep);
        return;
    }
    std::thread([self = shared_from_this(), token = std::move(token)]() mutable {
        self->Run();
        // Dropping self first may destroy the object right here, while the token still counts the
        // thread as running.
        self.reset();
        token.reset();
    }).detach();
}

void CInstallSteps::Post(unsigned message, uintptr_t wParam, intptr_t lParam) {
    // A step created without an owner posts nothing; the result of the post is not looked at.
    if (m_pOwner) {
        m_pOwner->PostPageMessage(message, wParam, lParam);
    }
}

void CInstallSteps::Run() {
    // No failure leaves a step: each is logged and reported where it happens.
    try {
        switch (m_nStep) {
        case 0:
            MIPYLONDownloadNow();
            break;
        case 1:
            MIPYLONDownloadTDNow();
            break;
        case 2:
            RunStep2();
            break;
        case 6:
            RunStep6();
            break;
        case 7:
            RunStep7();
            break;
        case 3:
        case 4:
        case 5:
            RunWinnowStep();
            break;
        default:
            break;
        }
    } catch (...) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRun, "Step %d ended with an exception.", m_nStep);
        ReportFailure();
    }
}

void CInstallSteps::ReportFailure() {
    // The page waits for the step's report; it gets the one the step gives
    // when it fails on its own.
    try {
        switch (m_nStep) {
        case 0:
        case 1:
            // Steps 0 and 1 report by writing the failure text first and then moving to phase 13,
            // so the page reads the text only after it sees the phase.
            if (auto fields = m_pOwner ? m_pOwner->ProgressFields() : nullptr) {
                fields->m_csInstallFailedMessage = resources::String(m_nStep == 0 ? 288 : 270);
                fields->SetPhase(13);
            }
            break;
        case 2:
            Post(WM_STEP_STARTED, 0, 0);
            break;
        case 3:
            Post(WM_STEP_PROGRESSED, 0, 0);
            break;
        case 4:
        case 6:
            Post(WM_STEP_ACTIONS, 0, 0);
            break;
        case 5:
            Post(WM_STEP_POST_BOOT, 0, 0);
            break;
        default:
            // Step 7 reports through its own guard, whatever happens.
            break;
        }
    } catch (...) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRun, "Step %d could not report its failure.",
                   m_nStep);
    }
}

void CInstallSteps::RunStep2() {
    SetPylonLoggingCallback(LogLine);
    bool ok = MIPYLONGetWINNOWManifestsNow();
    // A manifest that offers neither package counts as a failure: the downloads are skipped and
    // the page gets wParam 0.
    ok = ok && (m_nWinnowSdkSize > 0 || m_nWinnowDefsSize > 0);
    ok = ok && MIPYLONDownloadWINNOWNow();
    if (ok) {
        // The definitions download continues the removal bar after the SDK. For example, with an
        // SDK of 3000 bytes and definitions of 1000, 500 definition bytes give (500 + 3000) * 1000
        // / 4000 = 875.
        m_nProgressOffset = m_nWinnowSdkSize;
        ok = MIPYLONDownloadWINNOWDefNow();
    }
    ok = ok && ExtractWinnowPackages();
    // wParam is 1 only when both manifests, both downloads and the extraction have all succeeded.
    Post(WM_STEP_STARTED, ok ? 1 : 0, 0);
}

void CInstallSteps::RunStep6() {
    SetPylonLoggingCallback(LogLine);
    // Step 6 posts in a fixed order: started at once, progressed once the manifest query succeeds,
    // and actions with the download's outcome.
    Post(WM_STEP_STARTED, 0, 0);
    bool downloaded = false;
    if (MIPYLONGetInstallerManifestsNow()) {
        Post(WM_STEP_PROGRESSED, 0, 0);
        // A size of 0 means the manifest named no newer installer, so nothing is downloaded and
        // the page gets wParam 0.
        if (m_nInstallerSize > 0) {
            downloaded = MIPYLONDownloadInstallerNow();
        }
    }
    Post(WM_STEP_ACTIONS, downloaded ? 1 : 0, 0);
}
