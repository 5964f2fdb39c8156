/*
 * Builds the installer wizard on a stacked dialog. OnInitDialog registers every page id as
 * deferred, in the order PageOrder gives, and shows the page StartPageFor picks from the app's
 * start-page number; the remaining pages are created from the event loop, and CreatePage is the
 * factory for each id. DoModal runs the wizard only when that start page is visible. OnDestroy is
 * guarded by a flag, so both DoModal and the destructor can call it; it removes the pages and
 * sends telemetry. Page changes are logged and passed on to an optional observer.
 */
#include "ui/InstallOmbraDlg.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "resources/StringTable.h"
#include "telemetry/KVSNFT.h"
#include "telemetry/TelemetryUpload.h"
#include "ui/Graphics.h"
#include "ui/pages/PageCheckForUpdates.h"
#include "ui/pages/PageError.h"
#include "ui/pages/PageFinish.h"
#include "ui/pages/PageLicense.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageRequirements.h"
#include "ui/pages/PageRestart.h"
#include "ui/pages/PageUpdate.h"
#include "ui/pages/PageWelcome.h"
#include "ui/pages/PageWinnow.h"

#include <QIcon>
#include <QPainter>
#include <QTimer>

namespace ui {

namespace {

// Subsystem name passed with every log message from this file.
constexpr const char* kSystem = "InstallOmbra";

} // namespace

CInstallOmbraDlg::CInstallOmbraDlg(CInstallOmbraApp& app, std::shared_ptr<IDialogServices> services,
                                   QWidget* parent)
    : TStackedDialog(std::move(services), app.m_wLanguageId, parent), m_app(app) {}

CInstallOmbraDlg::~CInstallOmbraDlg() {
    OnDestroy();
}

// Maps the run state's start-page number to a page id. Update mode turns 0 into the update page
// and 10 into IDD_NONE, because that mode has no winnow page. So StartPageFor(10, true) gives an
// id that CreatePage has no case for.
int CInstallOmbraDlg::StartPageFor(int startPage, bool update) {
    switch (static_cast<unsigned>(startPage)) {
    case 0:
        return update ? IDD_UPDATE : IDD_WELCOME;
    case 2:
        return IDD_LICENSE;
    case 3:
        return IDD_PROGRESS;
    case 4:
        return IDD_RESTART;
    case 5:
        return IDD_FINISH;
    case 6:
        return IDD_UPDATE;
    case 7:
        return IDD_ERROR;
    case 8:
        return IDD_REQUIREMENTS;
    case 9:
        return IDD_CHECK_FOR_UPDATES;
    case 10:
        return update ? IDD_NONE : IDD_WINNOW;
    default:
        // 1, and every number outside the table.
        return IDD_WELCOME;
    }
}

// PageOrder(false) gives ten ids, with IDD_WINNOW between requirements and progress;
// PageOrder(true) gives the other nine.
std::vector<int> CInstallOmbraDlg::PageOrder(bool update) {
    std::vector<int> order{IDD_WELCOME, IDD_LICENSE, IDD_REQUIREMENTS};
    if (!update) {
        order.push_back(IDD_WINNOW);
    }
    for (int id :
         {IDD_PROGRESS, IDD_RESTART, IDD_FINISH, IDD_UPDATE, IDD_ERROR, IDD_CHECK_FOR_UPDATES}) {
        order.push_back(id);
    }
    return order;
}

void CInstallOmbraDlg::OnInitDialog() {
    // DoModal always calls this, so the flag keeps pages from being added twice when the caller
    // has already initialised the dialog.
    if (m_bInitialised) {
        return;
    }
    m_bInitialised = true;
    // 1.
    const QIcon icon(LoadPng(kWindowIcon));
    setWindowIcon(icon);
    setWindowTitle(QString::fromStdString(resources::String(resources::IDS_APP_TITLE)));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    // 2. Only the first page is made before the window shows; the others
    // once it is up, or when one of them is asked for first.
    for (int id : PageOrder(m_app.m_bUpdate)) {
        AddDeferredPage(id);
    }

    // 3.
    ShowPage(StartPageFor(m_app.m_nStartPage, m_app.m_bUpdate));
    // Queued with this dialog as context, so the call is dropped if the dialog is deleted before
    // the event loop gets to it.
    QTimer::singleShot(0, this, [this] { CreateDeferredPages(); });
}

int CInstallOmbraDlg::DoModal() {
    OnInitDialog();
    const TStackedPageHelper* active = ActiveHelper();
    int result = 0;
    // The start page counts as shown only if its widget exists and is visible within this dialog.
    // IDD_NONE yields no page, so DoModal returns 0 without calling exec.
    if (active && active->m_pPage && active->m_pPage->isVisibleTo(this)) {
        result = exec();
    } else {
        // Nothing to show: a blank wizard would only wait to be closed.
        LogMessage(LOG_LEVEL_ERROR, kSystem, "CInstallOmbraDlg::DoModal",
                   "No page to show for start page %d.", m_app.m_nStartPage);
    }
    // Teardown and telemetry run right after the modal loop, before the caller reads the result;
    // the destructor's later call then does nothing.
    OnDestroy();
    return result;
}

void CInstallOmbraDlg::OnDestroy() {
    if (m_bDestroyed) {
        return;
    }
    // Set first, so a second call skips both the page removal and a second upload.
    m_bDestroyed = true;
    // 1.
    RemoveAllPages();

    // 4. to 7. This run's telemetry and what earlier runs left unsent go to
    // the upload endpoint; the files that were sent are deleted.
    TelemetryUpload::Settings upload;
    // Without a settings store, the upload uses default-constructed settings.
    if (const auto& store = m_app.Services().settings) {
        upload = TelemetryUpload::FromStore(*store);
    }
    TelemetryUpload::StopAndSend(m_app.Metric(), upload, "CInstallOmbraDlg::OnDestroy");
}

// Factory for each deferred id. Ids with no case here, such as IDD_NONE, IDD_SENTRYNET and
// IDD_CONTINUE, yield nullptr.
TStackedPage* CInstallOmbraDlg::CreatePage(int pageId) {
    switch (pageId) {
    case IDD_WELCOME:
        return new CPageWelcome(m_app);
    case IDD_LICENSE:
        return new CPageLicense(m_app);
    case IDD_REQUIREMENTS:
        return new CPageRequirements(m_app);
    case IDD_ERROR:
        return new CPageError(m_app);
    case IDD_CHECK_FOR_UPDATES:
        return new CCheckForUpdates(m_app);
    case IDD_UPDATE:
        return new CPageUpdate(m_app);
    case IDD_WINNOW:
        return new CPageWinnow(m_app);
    case IDD_PROGRESS:
        return new CPageProgress(m_app);
    case IDD_RESTART:
        return new CPageRestart(m_app);
    case IDD_FINISH:
        return new CPageFinish(m_app);
    default:
        return nullptr;
    }
}

void CInstallOmbraDlg::OnPageChanged(int pageId, bool activated) {
    LogMessage(LOG_LEVEL_VERBOSE, kSystem, "CInstallOmbraDlg::OnPageChanged", "Page %d %s.", pageId,
               activated ? "activated" : "deactivated");
    // The observer is optional; both shell runs clear it after DoModal.
    if (m_pageObserver) {
        m_pageObserver(pageId, activated);
    }
}

bool CInstallOmbraDlg::IsUpdateMode() const {
    return m_app.m_bUpdate;
}

void CInstallOmbraDlg::paintEvent(QPaintEvent* event) {
    TStackedDialog::paintEvent(event);
    // A minimised window gets the icon drawn centred: in a 200x100 window, a 32x32 icon lands at
    // (84, 34).
    if (isMinimized()) {
        QPainter painter(this);
        const QPixmap icon = LoadPng(kWindowIcon);
        painter.drawPixmap((width() - icon.width()) / 2, (height() - icon.height()) / 2, icon);
    }
}

} // namespace ui
