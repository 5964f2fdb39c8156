#pragma once

#include "pylon/include/pylon.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CInstallOmbraApp;
class ChainServer;

// The window messages a worker step posts to the page that started it.
constexpr unsigned kWmApp = 0x8000;
constexpr unsigned WM_STEP_STARTED = kWmApp + 101;    // 32869
constexpr unsigned WM_STEP_PROGRESSED = kWmApp + 102; // 32870
constexpr unsigned WM_STEP_ACTIONS = kWmApp + 103;    // 32871
constexpr unsigned WM_STEP_POST_BOOT = kWmApp + 104;  // 32872

// The progress page's fields that the worker's steps 0, 1 and 7 write and the
// page reads once it hears of the new phase (or at its one-second tick). The
// worker writes the texts first and the phase last (release); the page reads
// the texts only after it has seen the new phase (acquire) and never touches
// them while a step runs. The progress values are written by the download
// callback while the page reads them, so each is an atomic of its own.
struct CProgressFields {
    std::atomic<int> m_nPhase{0};
    std::string m_csPackagePath;
    std::string m_csPackageFolder;
    std::string m_csDefsPackagePath;
    std::string m_csDefsFolder;
    std::string m_csInstallFailedMessage;

    std::atomic<double> m_dRemaining{0};
    std::atomic<double> m_dSpan{0};
    std::atomic<double> m_dOffset{0};

    // The last call of the download progress callback.
    std::atomic<int> m_nDownloadState{0};
    std::atomic<int> m_nDownloadTotal{0};
    std::atomic<unsigned> m_nDownloadReceived{0};
    std::atomic<bool> m_bDownloadFlag{false};

    // Sets the phase after everything written before it; a change is told
    // to the listener, from whichever thread made it.
    void SetPhase(int phase) {
        if (m_nPhase.exchange(phase, std::memory_order_acq_rel) == phase) {
            return;
        }
        std::function<void()> listener;
        {
            const std::lock_guard<std::mutex> lock(m_listenerMutex);
            listener = m_phaseListener;
        }
        if (listener) {
            listener();
        }
    }
    int Phase() const { return m_nPhase.load(std::memory_order_acquire); }
    // Who hears of each change of the phase (the page, which moves on at
    // once instead of at its next tick); it must be callable from any thread.
    void SetPhaseListener(std::function<void()> listener) {
        const std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_phaseListener = std::move(listener);
    }

    // Why the running download waits to try again, for the status line;
    // empty while it downloads. The note stays until the page has shown it
    // and bytes beyond `kept` have arrived since.
    void SetRetryNote(std::string note, uint64_t kept) {
        const std::lock_guard<std::mutex> lock(m_retryMutex);
        m_strRetryNote = std::move(note);
        m_nRetryKept = kept;
        m_bRetryNoteShown = false;
    }
    // The note, which counts as shown from now on.
    std::string TakeRetryNote() {
        const std::lock_guard<std::mutex> lock(m_retryMutex);
        m_bRetryNoteShown = true;
        return m_strRetryNote;
    }
    void NoteProgress(uint64_t received) {
        const std::lock_guard<std::mutex> lock(m_retryMutex);
        if (received != m_nRetryKept && m_bRetryNoteShown) {
            m_strRetryNote.clear();
        }
    }

private:
    std::mutex m_listenerMutex;
    std::function<void()> m_phaseListener;
    mutable std::mutex m_retryMutex;
    std::string m_strRetryNote;
    uint64_t m_nRetryKept = 0;
    bool m_bRetryNoteShown = false;
};

// The removal page's fields that step 2 writes (the packages it downloaded
// and the folder it unpacked them into).
struct CRemovalFields {
    std::string m_strWinnowSdkPackage;
    std::string m_strWinnowDefsPackage;
    std::string m_strWinnowExtractFolder;
};

// The page a step reports to. The page hands the worker one of these and
// may disappear while the step runs: every call must then be a harmless
// no-op, which is why the worker never holds the page itself.
class IStepOwner {
public:
    virtual ~IStepOwner() = default;
    // Posts a message to the page; false when the page is gone.
    virtual bool PostPageMessage(unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
    // Sets the page's progress bar and returns once it is set (the removal
    // SDK download shows its progress this way).
    virtual void SetProgressBarPos(int position) = 0;
    // The progress page's fields (steps 0, 1 and 7), or null.
    virtual std::shared_ptr<CProgressFields> ProgressFields() { return nullptr; }
    // The removal page's fields (step 2), or null.
    virtual std::shared_ptr<CRemovalFields> RemovalFields() { return nullptr; }
};

// One long step on a thread of its own: created, configured, resumed once;
// it performs its step, reports to its owner and ends, releasing itself.
// The page may keep a weak reference to look at it or cancel it.
class CInstallSteps : public std::enable_shared_from_this<CInstallSteps> {
public:
    // The worker for a step (0 to 7), not yet running.
    static std::shared_ptr<CInstallSteps> Create(CInstallOmbraApp& app,
                                                 std::shared_ptr<IStepOwner> owner, int step);
    ~CInstallSteps();
    CInstallSteps(const CInstallSteps&) = delete;
    CInstallSteps& operator=(const CInstallSteps&) = delete;

    // Starts the thread; it keeps the object alive until the step has ended.
    // A second call does nothing.
    void Resume();
    // Clears the cancel switch: the running download stops at its next
    // progress report and leaves no file behind.
    void Cancel() { m_bContinue.store(false); }
    // The run is ending: the running download stops, and so does every
    // later one of the step.
    void Stop() {
        m_bStopping.store(true);
        Cancel();
    }
    // What the downloads' progress callbacks return: 1 goes on.
    int ShouldContinue() const { return m_bContinue.load() && !m_bStopping.load() ? 1 : 0; }

    // Performs the step on the calling thread (the thread's run routine).
    void Run();

    // The update-service client's download functions the fetches call.
    decltype(&PylonDownload) m_pfnDownload = PylonDownload;
    decltype(&PylonProxyDownload) m_pfnProxyDownload = PylonProxyDownload;

    // ---- The fields of the step ----
    int m_nStep = -1;
    std::shared_ptr<IStepOwner> m_pOwner;
    // The cancel switch every progress callback of the step's downloads
    // returns.
    std::atomic<bool> m_bContinue{true};
    std::atomic<bool> m_bStopping{false};
    std::string m_strWinnowSdkPackage;
    std::string m_strWinnowDefsPackage;
    std::string m_strWinnowExtractFolder;
    int m_nWinnowSdkSize = 0;
    int m_nWinnowDefsSize = 0;
    int m_nProgressOffset = 0;
    std::string m_strWinnowSdkFolder;
    std::string m_strWinnowSdkDll;
    std::string m_strWinnowResults;
    int m_nInstallerSize = 0;
    std::string m_strInstallerPath;
    // The runtime setup's chainer of step 7. The progress page reads the
    // setup's progress through it from its own thread while the step runs,
    // and it stays readable after the step has ended.
    std::atomic<std::shared_ptr<ChainServer>> m_pChainer;
    std::string m_strInstallerUrl;

    // ---- The package fetches ----
    bool MIPYLONDownloadNow();
    bool MIPYLONDownloadTDNow();
    bool MIPYLONGetWINNOWManifestsNow();
    bool MIPYLONDownloadWINNOWNow();
    bool MIPYLONDownloadWINNOWDefNow();
    bool MIPYLONGetInstallerManifestsNow();
    bool MIPYLONDownloadInstallerNow();

    CInstallOmbraApp& App() const { return m_app; }

private:
    CInstallSteps(CInstallOmbraApp& app, std::shared_ptr<IStepOwner> owner, int step);

    void RunStep2();
    void RunStep6();
    void RunStep7();
    // The removal SDK's steps 3 (scan), 4 (boot actions) and 5 (post-boot
    // actions), in worker/WinnowSdk.cpp like the unpacking.
    void RunWinnowStep();
    // The same steps when the privileged helper performs them.
    void RunWinnowStepThroughHelper();
    bool ExtractWinnowPackages();
    void Post(unsigned message, uintptr_t wParam, intptr_t lParam);
    // Reports a failure to the page the way the step reports its own, for a
    // step that ended with an exception.
    void ReportFailure();

    CInstallOmbraApp& m_app;
    std::atomic<bool> m_bStarted{false};
};

// The text for an HTTP failure status: the transport's description of the
// code when it has one ("%ld:%s"), else "HTTP Error:%ld".
std::string FormatHttpError(long code);

// The update service's request page: the machine setting "PylonUrl" under
// the program's key when it is set (the testbed and the demo), else the
// environment's OMBRA_PYLON_URL, else string 218.
std::string PylonBaseUrl(CInstallOmbraApp& app);
