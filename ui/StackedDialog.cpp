#include "ui/StackedDialog.h"

#include "log/Log.h"
#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QThread>
#include <QTimerEvent>
#include <QWindow>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace ui {

namespace {

constexpr const char* kSystem = "InstallOmbra";

// The normal page size: that of the page picture.
constexpr int kPageWidth = 675;
constexpr int kPageHeight = 525;
constexpr int kHighDpiPageWidth = 825;
constexpr int kHighDpiPageHeight = 642;

int PageDpiY(const QWidget* widget) {
    const QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    const int dpi = screen ? static_cast<int>(screen->logicalDotsPerInchY()) : 96;
    // A high-DPI page decided without such a screen still gets fonts of its size.
    if (IsHighDpi() && dpi <= 96) {
        return 96 * kHighDpiPageWidth / kPageWidth;
    }
    return dpi;
}

} // namespace

// ---- Messages and commands ----

CPageMessageEvent::CPageMessageEvent(unsigned message, uintptr_t wParam, intptr_t lParam)
    : QEvent(EventType()), m_nMessage(message), m_wParam(wParam), m_lParam(lParam) {}

QEvent::Type CPageMessageEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

namespace {

// The pages that exist, by handle. A worker thread posts through this table
// and never touches a page object itself: the page leaves the table, under
// the same lock, before its QObject is destroyed, so a post either reaches
// the event queue while that object exists (and its end drops the event) or
// finds no page.
class CPageRegistry {
public:
    PageHandle Add(QObject* page) {
        std::lock_guard lock(m_mutex);
        const auto handle = static_cast<PageHandle>(++m_nLastHandle);
        m_pages.emplace(handle, page);
        return handle;
    }

    void Remove(PageHandle handle) {
        std::lock_guard lock(m_mutex);
        m_pages.erase(handle);
    }

    bool Contains(PageHandle handle) {
        std::lock_guard lock(m_mutex);
        return m_pages.contains(handle);
    }

    // Only on the GUI thread, where pages are destroyed: the page stays
    // valid while the caller uses it.
    TStackedPage* Find(PageHandle handle) {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(handle);
        return it == m_pages.end() ? nullptr : static_cast<TStackedPage*>(it->second);
    }

    bool Post(PageHandle handle, unsigned message, uintptr_t wParam, intptr_t lParam) {
        std::lock_guard lock(m_mutex);
        const auto it = m_pages.find(handle);
        if (it == m_pages.end()) {
            return false;
        }
        QCoreApplication::postEvent(it->second, new CPageMessageEvent(message, wParam, lParam));
        return true;
    }

private:
    std::mutex m_mutex;
    uint64_t m_nLastHandle = 0;
    std::unordered_map<PageHandle, QObject*> m_pages;
};

CPageRegistry& Registry() {
    // Never destroyed: a worker that outlives main() still finds the table
    // (empty by then) instead of a destroyed one.
    static auto* registry = new CPageRegistry;
    return *registry;
}

} // namespace

bool PostPageMessage(PageHandle page, unsigned message, uintptr_t wParam, intptr_t lParam) {
    return Registry().Post(page, message, wParam, lParam);
}

bool IsPageHandle(PageHandle page) {
    return Registry().Contains(page);
}

bool SendPageMessage(PageHandle page, unsigned message, uintptr_t wParam, intptr_t lParam) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return false;
    }
    bool handled = false;
    const auto deliver = [&] {
        if (TStackedPage* target = Registry().Find(page)) {
            target->OnMessage(message, wParam, lParam);
            handled = true;
        }
    };
    if (QThread::currentThread() == app->thread()) {
        deliver();
    } else {
        QMetaObject::invokeMethod(app, deliver, Qt::BlockingQueuedConnection);
    }
    return handled;
}

void SendCommandToParent(QWidget* control, int id) {
    for (QWidget* parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* target = dynamic_cast<ICommandTarget*>(parent)) {
            target->SendCommand(id);
            return;
        }
    }
}

void MarkFocusWithFrame(QWidget* view) {
    const QString type = QString::fromLatin1(view->metaObject()->className());
    view->setStyleSheet(type + " { border: 1px solid #a0a0a0; } " + type +
                        ":focus { border: 2px solid " + kFocusColour + "; }");
}

void DescribeStepRow(QWidget* row, const QString& state) {
    row->setAccessibleDescription(state.isEmpty() ? QStringLiteral("Not started") : state);
}

void PaintWindowBackground(QWidget* window, QPainter& painter) {
    if (const auto* page = dynamic_cast<const TStackedPage*>(window)) {
        page->PaintBackground(painter);
        return;
    }
    painter.fillRect(window->rect(), window->palette().color(QPalette::Window));
}

// ---- TStackedPage ----

TStackedPage::TStackedPage() : m_hPage(Registry().Add(this)) {}

TStackedPage::~TStackedPage() {
    // From here on posts to the page are refused. Its QObject, which a post
    // that got in just before needs, lasts until after this and drops such
    // events when it goes.
    Registry().Remove(m_hPage);
}

bool TStackedPage::Create(int pageId, TStackedDialog* parent, uint16_t languageId) {
    (void)languageId; // every page exists in language 1033 only
    m_nPageId = pageId;
    m_pHost = parent;
    setParent(parent != nullptr ? parent->Canvas() : nullptr);
    setWindowFlags(Qt::Widget);
    // A page starts hidden and disabled; the host places and enables it.
    hide();
    setEnabled(false);
    setFixedSize(PageSize());
    if (!BuildTemplate()) {
        LogMessageWithError(ENOENT, LOG_LEVEL_ERROR, kSystem, "TStackedPage::Create",
                            "Could not find, load, or create dialog from resource file");
        return false;
    }
    LogMessage(LOG_LEVEL_VERBOSE, kSystem, "TStackedPage::Create",
               "Loaded dialog template from resources");
    OnInitDialog();
    return true;
}

QString TStackedPage::TitleText() const {
    return QString::fromStdString(GetDlgItemText(m_nTitleId)).simplified();
}

QString TStackedPage::SubtitleText() const {
    return QString::fromStdString(GetDlgItemText(m_nSubtitleId)).simplified();
}

bool TStackedPage::OnInitDialog() {
    if (!m_bHasBrush) {
        // The hollow brush: what lies behind the page shows through.
        m_brush = QBrush(Qt::NoBrush);
    }
    if (!m_pHost || !m_pHost->Services().IsHighContrast()) {
        m_background = PageBackground(IsHighDpi());
    } else {
        m_background = QPixmap();
    }
    const int dpi = PageDpiY(this);
    m_fontText = MakeFont(kFaceRegular, 12, dpi);
    m_fontTitle = MakeFont(kFaceBold, 13, dpi);
    m_fontSmall = MakeFont(kFaceRegular, 10, dpi);
    m_fontSmallBold = MakeFont(kFaceBold, 10, dpi);
    setFont(m_fontText);
    for (const auto& [id, control] : m_controls) {
        (void)id;
        control->setFont(m_fontText);
        OnCtlColor(control);
    }
    return true;
}

void TStackedPage::OnCancel() {
    if (m_pHost) {
        m_pHost->EndDialog(IDCANCEL);
    }
}

void TStackedPage::OnShowWindow(bool show, int status) {
    (void)show;
    (void)status;
}

bool TStackedPage::QueryCancel() {
    return m_pHost && m_pHost->AskCancel();
}

void TStackedPage::OnCtlColor(QWidget* control) {
    // Controls that draw their own background keep their colours; labels
    // are transparent over a page with a picture or a brush, and in a
    // high-contrast scheme show the scheme's window colour.
    if (control->property("ombraOwnBackground").toBool()) {
        return;
    }
    if (qobject_cast<QLabel*>(control)) {
        const bool transparent =
            !m_background.isNull() || (m_bHasBrush && m_brush.style() != Qt::NoBrush);
        const bool highContrast = m_pHost && m_pHost->Services().IsHighContrast();
        control->setAutoFillBackground(!transparent || highContrast);
    }
}

void TStackedPage::SendCommand(int id) {
    if (id == IDOK) {
        OnOK();
    } else if (id == IDCANCEL) {
        OnCancel();
    } else {
        OnCommand(id);
    }
}

void TStackedPage::OnCommand(int id) {
    (void)id;
}

bool TStackedPage::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    (void)message;
    (void)wParam;
    (void)lParam;
    return false;
}

void TStackedPage::OnTimer(unsigned timerId) {
    (void)timerId;
}

unsigned TStackedPage::SetTimer(unsigned timerId, int milliseconds) {
    KillTimer(timerId);
    const int qtId = startTimer(milliseconds);
    if (qtId == 0) {
        return 0;
    }
    m_timers[timerId] = qtId;
    return timerId;
}

bool TStackedPage::KillTimer(unsigned timerId) {
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end()) {
        return false;
    }
    killTimer(it->second);
    m_timers.erase(it);
    return true;
}

QWidget* TStackedPage::GetDlgItem(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void TStackedPage::SetDlgItemText(int id, const std::string& text) {
    QWidget* control = GetDlgItem(id);
    const QString value = QString::fromStdString(text);
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(value);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        line->setText(value);
    } else if (auto* edit = qobject_cast<QPlainTextEdit*>(control)) {
        edit->setPlainText(value);
    } else if (auto* link = dynamic_cast<CHyperlink*>(control)) {
        link->setText(value);
    }
}

std::string TStackedPage::GetDlgItemText(int id) const {
    QWidget* control = GetDlgItem(id);
    if (auto* label = qobject_cast<QLabel*>(control)) {
        return label->text().toStdString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        return button->text().toStdString();
    }
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        return line->text().toStdString();
    }
    if (auto* edit = qobject_cast<QPlainTextEdit*>(control)) {
        return edit->toPlainText().toStdString();
    }
    if (auto* link = dynamic_cast<CHyperlink*>(control)) {
        return link->text().toStdString();
    }
    return std::string();
}

void TStackedPage::ShowDlgItem(int id, bool show) {
    if (QWidget* control = GetDlgItem(id)) {
        control->setVisible(show);
    }
}

void TStackedPage::SetBackgroundBrush(const QBrush& brush) {
    m_brush = brush;
    m_bHasBrush = true;
    update();
}

void TStackedPage::PaintBackground(QPainter& painter) const {
    if (!m_background.isNull()) {
        painter.drawPixmap(0, 0, m_background);
        return;
    }
    if (m_bHasBrush && m_brush.style() != Qt::NoBrush) {
        painter.fillRect(rect(), m_brush);
        return;
    }
    // A hollow page shows the host's window colour.
    const QWidget* behind = parentWidget() ? parentWidget() : this;
    painter.fillRect(rect(), behind->palette().color(QPalette::Window));
}

double TStackedPage::Scale() {
    return IsHighDpi() ? static_cast<double>(kHighDpiPageWidth) / kPageWidth : 1.0;
}

QSize TStackedPage::PageSize() {
    return IsHighDpi() ? QSize(kHighDpiPageWidth, kHighDpiPageHeight)
                       : QSize(kPageWidth, kPageHeight);
}

void TStackedPage::PlaceControl(int id, QWidget* control, const QRect& rect) {
    const double scale = Scale();
    control->setParent(this);
    control->setGeometry(QRect(qRound(rect.x() * scale), qRound(rect.y() * scale),
                               qRound(rect.width() * scale), qRound(rect.height() * scale)));
    control->setProperty("ombraControlId", id);
    m_controls[id] = control;
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QObject::connect(button, &QAbstractButton::clicked, this, [this, id] { SendCommand(id); });
    }
}

bool TStackedPage::event(QEvent* event) {
    if (event->type() == CPageMessageEvent::EventType()) {
        const auto* message = static_cast<CPageMessageEvent*>(event);
        // A report that comes after the page was left (a worker it started,
        // an event it asked for) belongs to a page the user is no longer on.
        if (m_bLeft) {
            LogMessage(LOG_LEVEL_VERBOSE, "InstallOmbra", "TStackedPage::event",
                       "Page %d was left; message %u ignored.", m_nPageId, message->m_nMessage);
            return true;
        }
        OnMessage(message->m_nMessage, message->m_wParam, message->m_lParam);
        return true;
    }
    return QWidget::event(event);
}

void TStackedPage::paintEvent(QPaintEvent* event) {
    (void)event;
    QPainter painter(this);
    PaintBackground(painter);
}

void TStackedPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        m_bLeft = false;
        OnShowWindow(true, 0);
    }
}

void TStackedPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        m_bLeft = true;
        OnShowWindow(false, 0);
    }
}

void TStackedPage::timerEvent(QTimerEvent* event) {
    for (const auto& [pageId, qtId] : m_timers) {
        if (qtId == event->timerId()) {
            OnTimer(pageId);
            return;
        }
    }
    QWidget::timerEvent(event);
}

// ---- TStackedDialog ----

TStackedDialog::TStackedDialog(std::shared_ptr<IDialogServices> services, uint16_t languageId,
                               QWidget* parent)
    : QDialog(parent), m_services(std::move(services)), m_wLanguageId(languageId),
      m_pView(new QScrollArea(this)), m_pCanvas(new QWidget),
      m_pPlaceholder(new QWidget(m_pCanvas)) {
    const QSize size = TStackedPage::PageSize();
    m_pCanvas->setFixedSize(size);
    m_pView->setFrameShape(QFrame::NoFrame);
    m_pView->setWidget(m_pCanvas);
    m_pView->setFocusPolicy(Qt::NoFocus);
    setFixedSize(size);
    m_pView->setGeometry(rect());
    m_pPlaceholder->setGeometry(m_pCanvas->rect());
    m_pPlaceholder->setEnabled(false);
    m_pPlaceholder->setProperty("ombraControlId", kPlaceholderId);
    // Enter must reach the dialog before the focused control takes it.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->installEventFilter(this);
    }
    // A control that takes the focus is scrolled into view: by Tab, by a
    // page that shows, or by assistive technology.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now != nullptr && m_pCanvas->isAncestorOf(now)) {
            m_pView->ensureWidgetVisible(now, 8, 8);
        }
    });
}

void TStackedDialog::FitToScreen() {
    const QScreen* screen = this->screen();
    if (screen == nullptr) {
        return;
    }
    const QRect room = screen->availableGeometry();
    // The window's frame, once the window system has given it one.
    const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
    const QSize space =
        room.size().shrunkBy(frame).expandedTo(QSize(kMinimumWindow, kMinimumWindow));
    QSize wanted = TStackedPage::PageSize();
    // A scroll bar one way takes room the other way, where there is some.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_pView);
    if (wanted.height() > space.height()) {
        wanted.rwidth() += bar;
    }
    if (wanted.width() > space.width()) {
        wanted.rheight() += bar;
    }
    const QSize fits = wanted.boundedTo(space);
    if (size() != fits) {
        setFixedSize(fits);
    }
    // Wholly on the screen, frame included, where it can be.
    QRect outer = frameGeometry();
    outer.moveRight(std::min(outer.right(), room.right()));
    outer.moveBottom(std::min(outer.bottom(), room.bottom()));
    outer.moveLeft(std::max(outer.left(), room.left()));
    outer.moveTop(std::max(outer.top(), room.top()));
    if (outer.topLeft() != frameGeometry().topLeft()) {
        move(outer.topLeft());
    }
}

void TStackedDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FitToScreen();
}

void TStackedDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    m_pView->setGeometry(rect());
}

TStackedDialog::~TStackedDialog() {
    RemoveAllPages();
}

TStackedPageHelper* TStackedDialog::AddStackedPage(int pageId) {
    TStackedPageHelper& helper = *AddDeferredPage(pageId);
    CreateHelperPage(helper);
    return &helper;
}

TStackedPageHelper* TStackedDialog::AddDeferredPage(int pageId) {
    m_pages.push_back(TStackedPageHelper{});
    TStackedPageHelper& helper = m_pages.back();
    helper.m_nPageId = pageId;
    helper.m_bDeferred = true;
    return &helper;
}

void TStackedDialog::CreateDeferredPages() {
    // A page made here may ask for another one, which is then made first.
    for (TStackedPageHelper& helper : m_pages) {
        CreateHelperPage(helper);
    }
}

void TStackedDialog::CreateHelperPage(TStackedPageHelper& helper) {
    if (!helper.m_bDeferred) {
        return;
    }
    helper.m_bDeferred = false;
    TStackedPage* page = CreatePage(helper.m_nPageId);
    if (!page) {
        // A page this program does not have: the helper stays, without a
        // window, and activating it shows nothing.
        LogMessageWithError(ENOENT, LOG_LEVEL_ERROR, kSystem, "TStackedPage::Create",
                            "Could not find, load, or create dialog from resource file");
        return;
    }
    if (!page->Create(helper.m_nPageId, this, m_wLanguageId)) {
        delete page;
        return;
    }
    helper.m_pPage = page;
    page->move(m_pPlaceholder->geometry().topLeft());
    page->setEnabled(true);
    page->OnCreatePage();
    helper.m_bCreated = true;
}

void TStackedDialog::ShowPage(int pageId) {
    TStackedPageHelper* target = FindHelper(pageId);
    TStackedPageHelper* active = FindActive();
    if (active) {
        if (active->m_pPage) {
            active->m_pPage->OnKillActive();
            active->m_pPage->hide();
        }
        active->m_bActive = false;
        OnPageChanged(active->m_nPageId, false);
    }
    if (!target) {
        return;
    }
    target->m_bActive = true;
    CreateHelperPage(*target);
    if (!target->m_bCreated || !target->m_pPage) {
        return;
    }
    TStackedPage* page = target->m_pPage;
    page->update();
    if (page->OnSetActive()) {
        m_nRefusals = 0;
        page->show();
        page->raise();
        // One dialog has one default button: the shown page's.
        if (QPushButton* button = page->DefaultButton()) {
            button->setDefault(true);
        }
        DescribePage(*page);
        if (QWidget* control = page->InitialFocus()) {
            control->setFocus(Qt::OtherFocusReason);
        }
        OnPageChanged(target->m_nPageId, true);
        return;
    }
    // A refusing page is skipped; after a whole round of refusals no page
    // is shown rather than asking the same pages again for ever.
    if (++m_nRefusals >= m_pages.size()) {
        m_nRefusals = 0;
        target->m_bActive = false;
        LogMessage(LOG_LEVEL_ERROR, kSystem, "TStackedDialog::ShowPage",
                   "Every page refused to become active.");
        return;
    }
    ShowNextPage();
    m_nRefusals = 0;
}

void TStackedDialog::DescribePage(TStackedPage& page) {
    const QString title = page.TitleText();
    const QString subtitle = page.SubtitleText();
    page.setAccessibleName(title);
    setAccessibleDescription(subtitle.isEmpty() ? title : title + "\n" + subtitle);
}

void TStackedDialog::ShowNextPage() {
    if (m_pages.empty()) {
        return;
    }
    auto it = m_pages.begin();
    while (it != m_pages.end() && !it->m_bActive) {
        ++it;
    }
    if (it == m_pages.end() || std::next(it) == m_pages.end()) {
        ShowPage(m_pages.front().m_nPageId);
    } else {
        ShowPage(std::next(it)->m_nPageId);
    }
}

void TStackedDialog::RemoveAllPages() {
    for (TStackedPageHelper& helper : m_pages) {
        if (!helper.m_bCreated) {
            continue;
        }
        helper.m_bCreated = false;
        helper.m_pPage->OnKillActive();
        helper.m_pPage->OnDestroyPage();
        delete helper.m_pPage;
        helper.m_pPage = nullptr;
    }
    m_pages.clear();
}

void TStackedDialog::OK() {
    TStackedPageHelper* active = FindActive();
    if (active && active->m_pPage) {
        active->m_pPage->OnOK();
    }
}

void TStackedDialog::Cancel() {
    TStackedPageHelper* active = FindActive();
    if (active && active->m_pPage) {
        if (active->m_pPage->QueryCancel()) {
            active->m_pPage->OnCancel();
        }
        return;
    }
    // Without a visible page the wizard can still be left, after the same
    // question.
    if (AskCancel()) {
        EndDialog(IDCANCEL);
    }
}

void TStackedDialog::EndDialog(int result) {
    done(result);
}

void TStackedDialog::SetCloseBox(bool visible) {
    m_bCloseBox = visible;
    if (QWindow* window = windowHandle()) {
        window->setFlag(Qt::WindowCloseButtonHint, visible);
    }
}

void TStackedDialog::SetTopmost() {
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        return;
    }
    const Qt::WindowFlags flags = windowFlags() | Qt::WindowStaysOnTopHint;
    if (QWindow* window = windowHandle()) {
        // The widget only records the flag; the existing window is told it.
        overrideWindowFlags(flags);
        window->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}

bool TStackedDialog::AskCancel() {
    const unsigned id =
        IsUpdateMode() ? resources::IDS_CANCEL_UPDATE : resources::IDS_CANCEL_INSTALL;
    return m_services->MessageBox(this, resources::String(id), MessageBoxKind::YesNo,
                                  MessageBoxIcon::Question) == IDYES;
}

TStackedPage* TStackedDialog::GetPage(int pageId) {
    TStackedPageHelper* helper = FindHelper(pageId);
    if (helper == nullptr) {
        return nullptr;
    }
    CreateHelperPage(*helper);
    return helper->m_pPage;
}

const TStackedPageHelper* TStackedDialog::ActiveHelper() const {
    for (const TStackedPageHelper& helper : m_pages) {
        if (helper.m_bActive) {
            return &helper;
        }
    }
    return nullptr;
}

int TStackedDialog::ActivePageId() const {
    const TStackedPageHelper* active = ActiveHelper();
    return active ? active->m_nPageId : 0;
}

TStackedPageHelper* TStackedDialog::FindHelper(int pageId) {
    for (TStackedPageHelper& helper : m_pages) {
        if (helper.m_nPageId == pageId) {
            return &helper;
        }
    }
    return nullptr;
}

TStackedPageHelper* TStackedDialog::FindActive() {
    for (TStackedPageHelper& helper : m_pages) {
        if (helper.m_bActive) {
            return &helper;
        }
    }
    return nullptr;
}

void TStackedDialog::reject() {
    // Escape and the close box.
    Cancel();
}

void TStackedDialog::accept() {
    OK();
}

namespace {

bool IsPlainEnter(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
           !(key.modifiers() & ~Qt::KeypadModifier);
}

} // namespace

bool TStackedDialog::eventFilter(QObject* watched, QEvent* event) {
    // Enter is the page's OK wherever the focus is: it never presses the
    // focused button or toggles the focused check box (Space does that).
    if (event->type() == QEvent::KeyPress && IsPlainEnter(*static_cast<QKeyEvent*>(event))) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && widget->window() == this) {
            // A key held down does not run through the pages.
            if (!static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
                OK();
            }
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TStackedDialog::keyPressEvent(QKeyEvent* event) {
    if (!IsPlainEnter(*event)) {
        QDialog::keyPressEvent(event);
        return;
    }
    OK();
}

} // namespace ui
