/*
 * Hosts the installer on Qt. Initialise checks for a display, or forces the offscreen platform in
 * quiet mode; it then creates the QApplication, hooks termination signals and loads fonts and
 * pictures ahead of time. RunMainDialog runs the wizard, either with a person (recording the
 * outcome as pages settle) or through the quiet driver, and turns the result into the app's exit
 * code. m_pDialog points at the dialog only while DoModal runs, so EndMainDialog and signal
 * handling can close it. m_bReady gates every call that needs the application object.
 */
#include "ui/QtAppShell.h"

#include "resources/StringTable.h"
#include "ui/DialogServices.h"
#include "ui/Graphics.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/QuietDriver.h"
#include "ui/RunOutcome.h"
#include "ui/TelemetryHooks.h"

#include "log/Log.h"
#include "ui/DialogServices.h"

#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace ui {

namespace {

// The write end of the pipe that carries a termination signal from its
// handler to the GUI thread's event loop.
int g_signalWriter = -1;

// Signal handler: it only writes one byte and restores errno, because write may change errno under
// the code it interrupted. The byte is read back on the GUI thread.
void ForwardSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (g_signalWriter >= 0) {
        // A failed write is ignored; the socket is non-blocking, so a full buffer drops the byte
        // instead of stalling the handler.
        [[maybe_unused]] const ssize_t n = ::write(g_signalWriter, &number, 1);
    }
    errno = saved;
}

} // namespace

// argc is kept by reference, since QApplication needs the argc it was given to stay valid for its
// whole lifetime.
CQtAppShell::CQtAppShell(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

CQtAppShell::~CQtAppShell() {
    EndPrefetch();
}

bool CQtAppShell::Initialise() {
    if (m_bQuiet) {
        // The platform given as an argument wins over QT_QPA_PLATFORM and
        // is not handed down to the programs this one starts.
        m_qtArgs.assign(m_argv, m_argv + m_argc);
        m_qtArgs.emplace_back("-platform");
        m_qtArgs.emplace_back("offscreen");
        m_qtArgv.clear();
        for (auto& arg : m_qtArgs) {
            m_qtArgv.push_back(arg.data());
        }
        // The array ends with a null pointer, as argv does. m_nQtArgc counts only the strings, so
        // two program arguments become an argc of 4.
        m_qtArgv.push_back(nullptr);
        m_nQtArgc = static_cast<int>(m_qtArgs.size());
    } else {
        // Qt ends the process when it finds no display; ask first.
        const bool platformChosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
        const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
        // Setting QT_QPA_PLATFORM counts as a choice, so the display check is skipped even when no
        // display is set.
        if (!platformChosen && !display) {
            m_strFailure =
                "Ombra Setup shows its window on a display, and this session has none "
                "(neither DISPLAY nor WAYLAND_DISPLAY is set).\n\nStart it from your desktop, or "
                "run InstallOmbra /QUIET to install without a window.";
            return false;
        }
    }
    // The application is created only once. The signal watch parents its notifier on it, so the
    // watch is set up in the same branch.
    if (!QApplication::instance()) {
        m_app = m_bQuiet ? std::make_unique<QApplication>(m_nQtArgc, m_qtArgv.data())
                         : std::make_unique<QApplication>(m_argc, m_argv);
        WatchTerminationSignals();
    }
    // The fonts every run loads, and what the wizard's window and its usual
    // first page show, made ready while the run is still reading its state
    // and command line.
    RegisterFontsAhead();
    // Quiet runs never show a window, so no pictures are prefetched. The background picture's size
    // follows IsHighDpi.
    if (!m_bQuiet) {
        PrefetchPictures({kWindowIcon, IsHighDpi() ? kBackgroundLarge : kBackground,
                          kWelcomePicture, kResetPicture, kChoosePicture});
    }
    m_bReady = true;
    return true;
}

void CQtAppShell::WatchTerminationSignals() {
    int pipe[2];
    // A non-blocking Unix socket pair serves as a self-pipe: the handler writes to one end and the
    // notifier reads the other. Close-on-exec keeps both ends out of programs this one starts. If
    // the pair cannot be made, the signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipe) != 0) {
        return;
    }
    g_signalWriter = pipe[0];
    // Parented on the application object, so it lives as long as the application and fires on the
    // GUI thread.
    auto* notifier = new QSocketNotifier(pipe[1], QSocketNotifier::Read, m_app.get());
    QObject::connect(notifier, &QSocketNotifier::activated, m_app.get(), [this, pipe] {
        unsigned char number = 0;
        // Drains every queued byte, since several signals can arrive before one activation; once
        // the socket is empty, the non-blocking read returns -1 instead of waiting.
        while (::read(pipe[1], &number, 1) == 1) {
            OnTerminationSignal(number);
        }
    });
    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

void CQtAppShell::OnTerminationSignal(int signal) {
    LogMessage(LOG_LEVEL_TRACE, "InstallOmbra", "CQtAppShell::OnTerminationSignal",
               "Closing the wizard on signal %d.", signal);
    // Set before closing, so a dialog not yet started is never run, and the outcome is reported as
    // stopped rather than closed.
    m_bEnding = true;
    // Has no effect when no dialog is running.
    EndMainDialog(IDCANCEL);
}

void CQtAppShell::ShowMessage(const std::string& text, Icon icon) {
    // In quiet mode, messages go to standard output. Before Initialise succeeds there is no
    // application for a message box, so the text goes to standard error.
    if (m_bQuiet) {
        CQuietOutput::Stdout().Line(text);
        return;
    }
    if (!m_bReady) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    QMessageBox box(icon == Icon::Question ? QMessageBox::Question : QMessageBox::Warning,
                    QString::fromStdString(resources::String(resources::IDS_APP_TITLE)),
                    QString::fromStdString(text), QMessageBox::Ok);
    // Kept on top and activated, so the message is not hidden behind other windows.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    box.exec();
}

bool CQtAppShell::LoadFonts() {
    // Fonts are registered only once the application object exists.
    return m_bReady && RegisterFonts();
}

void CQtAppShell::RunMainDialog() {
    CInstallOmbraApp* app = CInstallOmbraApp::Instance();
    // A termination signal that arrived earlier means the run ends without showing the wizard.
    if (!m_bReady || !app || m_bEnding) {
        return;
    }
    if (m_bQuiet) {
        RunQuietDialog(*app);
        return;
    }
    CInstallOmbraDlg dialog(*app, std::make_shared<CQtDialogServices>());
    CRunOutcome outcome(dialog, *app);
    // Read once the page switch is complete, as the unattended run reads it.
    dialog.SetPageObserver([&dialog, &outcome](int pageId, bool activated) {
        if (activated) {
            // Queued until the page switch is complete. If another page is active by then, the
            // older page is not recorded.
            QTimer::singleShot(0, &dialog, [&dialog, &outcome, pageId] {
                if (dialog.ActivePageId() == pageId) {
                    outcome.Observe(pageId);
                }
            });
        }
    });
    m_pDialog = &dialog;
    const int result = dialog.DoModal();
    m_pDialog = nullptr;
    dialog.SetPageObserver({});
    // After a relaunch, the exit code is left untouched here.
    if (result == CInstallOmbraApp::kRelaunchedResult || app->m_bRelaunchAtExit) {
        // The new instance carries on with the run.
        return;
    }
    // The code depends on whether a termination signal stopped the wizard.
    const int code = outcome.WizardExitCode(m_bEnding);
    if (!outcome.Outcome()) {
        LogMessage(LOG_LEVEL_TRACE, "InstallOmbra", "CQtAppShell::RunMainDialog",
                   "The wizard %s before the setup was complete.",
                   m_bEnding ? "was stopped" : "was closed");
    }
    app->SetExitCode(code);
}

void CQtAppShell::RunQuietDialog(CInstallOmbraApp& app) {
    CQuietOutput& out = CQuietOutput::Stdout();
    CInstallOmbraDlg dialog(app, std::make_shared<CQuietDialogServices>(out));
    CQuietDriver driver(dialog, app, out);
    dialog.SetPageObserver(
        [&driver](int pageId, bool activated) { driver.OnPageChanged(pageId, activated); });
    m_pDialog = &dialog;
    const int result = dialog.DoModal();
    m_pDialog = nullptr;
    dialog.SetPageObserver({});

    if (result == CInstallOmbraApp::kRelaunchedResult || app.m_bRelaunchAtExit) {
        // The new instance reports the rest of the run, and its exit code
        // becomes this one's.
        out.Line("Ombra Setup continues in a new instance.");
        return;
    }
    // A run that ended for want of administrator rights has said so and
    // set its code already.
    int code = driver.Outcome().value_or(app.ExitCode() == CInstallOmbraApp::kQuietFailed
                                             ? CInstallOmbraApp::kQuietFailed
                                             : CInstallOmbraApp::kQuietDone);
    // When the driver recorded nothing, the code is kQuietFailed if the app had already failed,
    // and kQuietDone otherwise. A signal that stopped the run before any outcome overrides this
    // with kQuietFailed.
    if (!driver.Outcome() && m_bEnding) {
        out.Line("Stopped before the setup was complete.");
        code = CInstallOmbraApp::kQuietFailed;
    }
    app.SetExitCode(code);
    // The result line is written last, after the exit code is set.
    driver.ReportResult(code);
}

void CQtAppShell::EndMainDialog(int result) {
    if (m_pDialog != nullptr) {
        m_pDialog->EndDialog(result);
    }
}

void CQtAppShell::InstallTelemetryHooks(CKVMetric& metric) {
    if (m_bReady) {
        CTelemetryHooks::Install(metric);
    }
}

void CQtAppShell::ProcessEvents() {
    if (m_bReady && QCoreApplication::instance()) {
        QCoreApplication::processEvents();
    }
}

// Without a ready application or a primary screen, this returns 96x96. Otherwise each axis is
// rounded, so 143.9 becomes 144.
std::pair<int, int> CQtAppShell::ScreenDpi() {
    const QScreen* screen = m_bReady ? QGuiApplication::primaryScreen() : nullptr;
    if (screen == nullptr) {
        return {96, 96};
    }
    return {qRound(screen->logicalDotsPerInchX()), qRound(screen->logicalDotsPerInchY())};
}

} // namespace ui
