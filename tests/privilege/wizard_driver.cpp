// The real program's wizard with a person at it: the same start as
// InstallOmbra's own (the toolkit's shell, the machine's services, the
// command line), on the offscreen platform, with clicks in place of the
// person. It agrees to the licence from the welcome page's link, waits
// through the pages that work on their own, and on the finish page presses
// "Continue to Ombra", having cleared the SentryNet box first when
// OMBRA_DRIVER_SENTRYNET is "off". On an error page it presses "Close". With
// OMBRA_DRIVER_CANCEL_ON set to a page's number it presses Escape on that
// page instead and answers Yes when asked whether to leave. It prints each
// page it sees, one line each, and ends with the program's exit code. The
// privilege tests run it as a throw-away user, as that user would run the
// program.
#include "app/InstallOmbraApp.h"
#include "helper/HelperProtocol.h"
#include "helper/PrivilegedHelper.h"
#include "product/ProductServiceQuery.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/QtAppShell.h"
#include "ui/pages/PageFinish.h"
#include "ui/pages/PageWelcome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_lastPage = -1;

ui::CInstallOmbraDlg* Wizard() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<ui::CInstallOmbraDlg*>(widget);
            dialog != nullptr && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

void Click(ui::CInstallOmbraDlg& dialog, int page, int control) {
    if (QWidget* item = dialog.GetPage(page)->GetDlgItem(control); item && item->isVisible()) {
        QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(8, 8));
    }
}

// Answers Yes to the question whether to leave the wizard, when the person
// is leaving it.
void AnswerQuestion() {
    if (std::getenv("OMBRA_DRIVER_CANCEL_ON") == nullptr) {
        return;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible()) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                std::printf("answered Yes\n");
                std::fflush(stdout);
                yes->click();
            }
        }
    }
}

// Looks at the wizard as a person would, a few times a second.
void Look() {
    AnswerQuestion();
    ui::CInstallOmbraDlg* dialog = Wizard();
    if (dialog == nullptr) {
        return;
    }
    const int page = dialog->ActivePageId();
    if (page == g_lastPage) {
        return;
    }
    g_lastPage = page;
    std::printf("page %d\n", page);
    std::fflush(stdout);
    // The click comes a moment after the page appears, as a person's would.
    QTimer::singleShot(100, [dialog, page] {
        if (Wizard() != dialog || dialog->ActivePageId() != page) {
            return;
        }
        const char* cancelOn = std::getenv("OMBRA_DRIVER_CANCEL_ON");
        if (cancelOn != nullptr && std::atoi(cancelOn) == page) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else if (page == ui::IDD_WELCOME) {
            Click(*dialog, page, ui::CPageWelcome::IDC_LICENSE_LINK);
        } else if (page == ui::IDD_LICENSE) {
            Click(*dialog, page, ui::IDOK);
        } else if (page == ui::IDD_ERROR) {
            Click(*dialog, page, ui::IDOK);
        } else if (page == ui::IDD_FINISH) {
            const char* sentryNet = std::getenv("OMBRA_DRIVER_SENTRYNET");
            if (sentryNet != nullptr && std::strcmp(sentryNet, "off") == 0) {
                Click(*dialog, page, ui::CPageFinish::IDC_SENTRYNET);
            }
            Click(*dialog, page, ui::CPageFinish::IDC_CONTINUE);
        }
    });
}

void StartLooking() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, &Look);
    timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(StartLooking)

int main(int argc, char** argv) {
    // The helper this wizard starts through the elevation command is this
    // same program, as it is InstallOmbra itself.
    if (argc == 2 && std::strcmp(argv[1], helper::kHelperSwitch) == 0) {
        return helper::RunPrivilegedHelper();
    }
    auto shell = std::make_shared<ui::CQtAppShell>(argc, argv);
    CAppServices services = CAppServices::Linux(shell);
    services.productService = std::make_shared<product::CProductServiceQuery>();
    CInstallOmbraApp app(std::move(services), std::vector<std::string>(argv + 1, argv + argc));
    app.InitInstance();
    const int code = app.ExitInstance();
    std::printf("exit %d\n", code);
    return code;
}
