#pragma once

#include "ui/DialogServices.h"

#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace ui {

// The first number of the program's own window messages.
constexpr unsigned WM_APP = 0x8000;

// The colour that marks the keyboard's focus on the controls whose style
// shows none.
constexpr const char* kFocusColour = "#1d4f91";

class TStackedDialog;
class TStackedPage;

// A window message posted to a page: the number and its two arguments.
class CPageMessageEvent : public QEvent {
public:
    CPageMessageEvent(unsigned message, uintptr_t wParam, intptr_t lParam);
    static QEvent::Type EventType();

    unsigned m_nMessage;
    uintptr_t m_wParam;
    intptr_t m_lParam;
};

// Names a page to threads that must not hold a pointer to it: a worker
// keeps the handle of the page that started it and posts its reports there.
// A handle names its page from the page's construction to its destruction;
// numbers are never reused, so a handle kept past the page's end names
// nothing rather than another page.
enum class PageHandle : uint64_t { None = 0 };

// Queues a message for the page the handle names. Safe from any thread; the
// page receives it on the GUI thread, after the messages posted to it
// before. When the page no longer exists nothing is queued and the result
// is false; messages still queued when a page ends are dropped with it.
bool PostPageMessage(PageHandle page, unsigned message, uintptr_t wParam, intptr_t lParam);

// Hands a message to the page the handle names and returns once the page has
// handled it on the GUI thread (from the GUI thread itself, at once); false
// when the page no longer exists. The caller's thread waits meanwhile.
bool SendPageMessage(PageHandle page, unsigned message, uintptr_t wParam, intptr_t lParam);

// Whether the handle names a page that exists now. From another thread the
// answer can be out of date as soon as it is given; PostPageMessage does
// not need it.
bool IsPageHandle(PageHandle page);

// A window that receives the commands of its controls by control id: a
// click on a button or a link, Space on a focused link.
class ICommandTarget {
public:
    virtual ~ICommandTarget() = default;
    virtual void SendCommand(int id) = 0;
};

// Sends the command of control id to the nearest command target among the
// widget's parents.
void SendCommandToParent(QWidget* control, int id);

// Gives a read-only text view a frame that shows the keyboard's focus: the
// style's own sunken frame shows none.
void MarkFocusWithFrame(QWidget* view);

// Has assistive technology read out a step row's state with its name: the
// state its status label shows, or "Not started" where it shows none.
void DescribeStepRow(QWidget* row, const QString& state);

// Draws the background of a window into painter, in the window's own
// coordinates: the page's picture or brush, else the window colour.
void PaintWindowBackground(QWidget* window, QPainter& painter);

// The host's record of one page.
struct TStackedPageHelper {
    bool m_bCreated = false;
    bool m_bActive = false;
    // Listed, its page to be made when it is first shown or asked for.
    bool m_bDeferred = false;
    int m_nPageId = 0;
    TStackedPage* m_pPage = nullptr;
};

// The base of every page: a full-window child of the host that is shown
// while it is the active page. Pages build their controls in BuildTemplate
// and find them again by control id.
class TStackedPage : public QWidget, public ICommandTarget {
public:
    TStackedPage();
    ~TStackedPage() override;

    // Builds the page's controls as a child of parent and initialises it;
    // false (logged) when the page's controls could not be built.
    bool Create(int pageId, TStackedDialog* parent, uint16_t languageId);

    int PageId() const { return m_nPageId; }
    // The handle by which other threads post messages to this page.
    PageHandle Handle() const { return m_hPage; }
    TStackedDialog* Host() const { return m_pHost; }

    // ---- Hooks, in the order of the framework ----
    // The host's OK (Enter) on the active page.
    virtual void OnOK() {}
    // The host's cancel after QueryCancel agreed: ends the wizard.
    virtual void OnCancel();
    // Right after the page was created and placed.
    virtual void OnCreatePage() {}
    // Before the page is destroyed.
    virtual void OnDestroyPage() {}
    // The page is shown or hidden.
    virtual void OnShowWindow(bool show, int status);
    // The page is about to become visible; false refuses.
    virtual bool OnSetActive() { return true; }
    // The page stops being visible, and before it is destroyed.
    virtual bool OnKillActive() { return true; }
    // The user cancels the wizard: the confirmation question by default.
    virtual bool QueryCancel();
    // Colours a control of the page (called once for each control added).
    virtual void OnCtlColor(QWidget* control);

    // A command from one of the page's controls: 1 is OK, 2 is cancel.
    void SendCommand(int id) override;
    virtual void OnCommand(int id);
    // A posted message; false when the page does not handle it.
    virtual bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam);
    // A timer set with SetTimer fired.
    virtual void OnTimer(unsigned timerId);

    // Timers by the page's own ids; SetTimer replaces a running timer of the
    // same id. Returns the id, or 0 when the timer could not be started.
    unsigned SetTimer(unsigned timerId, int milliseconds);
    bool KillTimer(unsigned timerId);

    // The control with this id, or null.
    QWidget* GetDlgItem(int id) const;
    template <class T>
    T* Item(int id) const {
        return dynamic_cast<T*>(GetDlgItem(id));
    }
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;
    void ShowDlgItem(int id, bool show);

    // The button that Enter presses while the page shows.
    void SetDefaultButton(QPushButton* button) { m_pDefaultButton = button; }
    QPushButton* DefaultButton() const { return m_pDefaultButton; }
    // The labels that say what the page is: its name and the line under it
    // for assistive technology (0: none).
    void SetTitleControls(int titleId, int subtitleId = 0) {
        m_nTitleId = titleId;
        m_nSubtitleId = subtitleId;
    }
    QString TitleText() const;
    QString SubtitleText() const;
    // The control that gets the focus each time the page becomes active.
    void SetInitialFocus(QWidget* control) { m_pInitialFocus = control; }
    QWidget* InitialFocus() const { return m_pInitialFocus; }

    // The four fonts of every page.
    const QFont& TextFont() const { return m_fontText; }
    const QFont& TitleFont() const { return m_fontTitle; }
    const QFont& SmallFont() const { return m_fontSmall; }
    const QFont& SmallBoldFont() const { return m_fontSmallBold; }

    // The page's picture (empty in a high-contrast scheme) and brush.
    const QPixmap& BackgroundImage() const { return m_background; }
    bool HasBackgroundBrush() const { return m_bHasBrush; }
    void SetBackgroundBrush(const QBrush& brush);
    void PaintBackground(QPainter& painter) const;

    // Page positions are given for the normal page size; at high DPI the
    // page is larger and everything is scaled by this factor.
    static double Scale();
    static QSize PageSize();

protected:
    // Builds the controls; false when it cannot.
    virtual bool BuildTemplate() = 0;
    // The base initialisation: background and fonts. Pages that override it
    // call it first.
    virtual bool OnInitDialog();

    // Registers a control under its id and places it at a rectangle of the
    // normal page size.
    template <class T>
    T* AddControl(int id, T* control, int x, int y, int width, int height) {
        PlaceControl(id, control, QRect(x, y, width, height));
        return control;
    }
    void PlaceControl(int id, QWidget* control, const QRect& rect);

    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    PageHandle m_hPage = PageHandle::None;
    int m_nPageId = 0;
    TStackedDialog* m_pHost = nullptr;
    QFont m_fontText;
    QFont m_fontTitle;
    QFont m_fontSmall;
    QFont m_fontSmallBold;
    QPixmap m_background;
    QBrush m_brush;
    bool m_bHasBrush = false;
    // The page was shown and hidden again (the wizard moved on or ended):
    // messages posted to it are reports it no longer waits for.
    bool m_bLeft = false;
    std::map<int, QWidget*> m_controls;
    std::map<unsigned, int> m_timers; // page id -> Qt id
    QPushButton* m_pDefaultButton = nullptr;
    QWidget* m_pInitialFocus = nullptr;
    int m_nTitleId = 0;
    int m_nSubtitleId = 0;
};

// The host: a fixed-size dialog in which the pages are stacked, exactly one
// visible at a time, switched by page id.
class TStackedDialog : public QDialog {
public:
    static constexpr int kPlaceholderId = 1000;
    // The smallest the window becomes on a small screen, in pixels.
    static constexpr int kMinimumWindow = 200;

    TStackedDialog(std::shared_ptr<IDialogServices> services, uint16_t languageId,
                   QWidget* parent = nullptr);
    ~TStackedDialog() override;

    // The page object for an id, or null when the program has no such page.
    virtual TStackedPage* CreatePage(int pageId) = 0;
    virtual void OnPageChanged(int pageId, bool activated) = 0;
    // Update mode changes the cancel question.
    virtual bool IsUpdateMode() const { return false; }

    TStackedPageHelper* AddStackedPage(int pageId);
    // Lists a page whose window is made only when it is first shown or asked
    // for (GetPage), or by CreateDeferredPages, in list order.
    TStackedPageHelper* AddDeferredPage(int pageId);
    void CreateDeferredPages();
    void ShowPage(int pageId);
    void ShowNextPage();
    void RemoveAllPages();

    // The host's OK and cancel (Enter, Escape, the close box).
    void OK();
    void Cancel();
    void EndDialog(int result);

    // Shows or removes the window's close box. The window stays as it is
    // otherwise: changing the widget's own flags would hide it and end the
    // modal loop.
    void SetCloseBox(bool visible);
    // Keeps the window above other windows, by the same means.
    void SetTopmost();
    bool HasCloseBox() const { return m_bCloseBox; }

    // The cancel question of the wizard; true on Yes.
    bool AskCancel();

    // Makes a deferred page first.
    TStackedPage* GetPage(int pageId);
    const TStackedPageHelper* ActiveHelper() const;
    // The active page's id, 0 when none is active.
    int ActivePageId() const;
    const std::list<TStackedPageHelper>& Helpers() const { return m_pages; }
    QWidget* Placeholder() const { return m_pPlaceholder; }
    // What holds the pages: the page size always, shown through a view that
    // scrolls when the screen has no room for the whole window.
    QWidget* Canvas() const { return m_pCanvas; }
    QScrollArea* View() const { return m_pView; }
    IDialogServices& Services() const { return *m_services; }
    uint16_t LanguageId() const { return m_wLanguageId; }

    void reject() override;
    void accept() override;

protected:
    // Enter, wherever the focus is in the dialog, is the active page's OK.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    std::list<TStackedPageHelper> m_pages;

private:
    TStackedPageHelper* FindHelper(int pageId);
    TStackedPageHelper* FindActive();
    // Names the shown page and describes the window by its title and
    // subtitle, for assistive technology.
    void DescribePage(TStackedPage& page);
    // Makes the helper's page, when it is deferred.
    void CreateHelperPage(TStackedPageHelper& helper);
    // The window at the page size, or smaller where the screen has less
    // room: the view then scrolls, and follows the focus.
    void FitToScreen();

    std::shared_ptr<IDialogServices> m_services;
    uint16_t m_wLanguageId;
    QScrollArea* m_pView;
    QWidget* m_pCanvas;
    QWidget* m_pPlaceholder;
    bool m_bCloseBox = true;
    // Pages that refused in a row; a full round of refusals ends the search.
    size_t m_nRefusals = 0;
};

} // namespace ui
