#include "ui/QtAppShell.h"

#include "resources/StringTable.h"
#include "ui/DialogServices.h"
#include "ui/Graphics.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/TelemetryHooks.h"

#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace ui {

CQtAppShell::CQtAppShell(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

CQtAppShell::~CQtAppShell() = default;

bool CQtAppShell::Initialise() {
    // Qt ends the process when it finds no display; ask first.
    const bool platformChosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!platformChosen && !display) {
        return false;
    }
    if (!QApplication::instance()) {
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    m_bReady = true;
    return true;
}

void CQtAppShell::ShowMessage(const std::string& text, Icon icon) {
    if (!m_bReady) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    QMessageBox box(icon == Icon::Question ? QMessageBox::Question : QMessageBox::Warning,
                    QString::fromStdString(resources::String(resources::IDS_APP_TITLE)),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    box.exec();
}

bool CQtAppShell::LoadFonts() {
    return m_bReady && RegisterFonts();
}

void CQtAppShell::LoadGraphics() {
    if (m_bReady) {
        AppGraphics();
    }
}

void CQtAppShell::RunMainDialog() {
    CInstallOmbraApp* app = CInstallOmbraApp::Instance();
    if (!m_bReady || !app) {
        return;
    }
    CInstallOmbraDlg dialog(*app, std::make_shared<CQtDialogServices>());
    m_pDialog = &dialog;
    dialog.DoModal();
    m_pDialog = nullptr;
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

std::pair<int, int> CQtAppShell::ScreenDpi() {
    const QScreen* screen = m_bReady ? QGuiApplication::primaryScreen() : nullptr;
    if (screen == nullptr) {
        return {96, 96};
    }
    return {qRound(screen->logicalDotsPerInchX()), qRound(screen->logicalDotsPerInchY())};
}

} // namespace ui
