#pragma once

#include "ui/StackedDialog.h"

#include <functional>
#include <memory>
#include <vector>

class CInstallOmbraApp;

namespace ui {

// Page ids: the numbers of the pages' templates.
enum PageId : int {
    IDD_NONE = 0,
    IDD_LICENSE = 103,
    IDD_PROGRESS = 104,
    IDD_RESTART = 105,
    IDD_FINISH = 106,
    IDD_SENTRYNET = 110,
    IDD_UPDATE = 111,
    IDD_WELCOME = 113,
    IDD_ERROR = 114,
    IDD_REQUIREMENTS = 115,
    IDD_WINNOW = 116,
    IDD_CHECK_FOR_UPDATES = 117,
    IDD_CONTINUE = 468,
};

// The program's wizard: it knows the pages, creates them in their order and
// opens on the page the run state selects.
class CInstallOmbraDlg : public TStackedDialog {
public:
    CInstallOmbraDlg(CInstallOmbraApp& app, std::shared_ptr<IDialogServices> services,
                     QWidget* parent = nullptr);
    ~CInstallOmbraDlg() override;

    // The page shown first for a start-page number, IDD_NONE when none.
    static int StartPageFor(int startPage, bool update);
    // The pages in the order they are added.
    static std::vector<int> PageOrder(bool update);

    // Sets the window up, adds every page and shows the start page.
    void OnInitDialog();
    // Initialises the dialog and runs it modally; returns its result. When
    // the start page shows nothing, the wizard ends at once with 0.
    int DoModal();
    // Removes the pages once the dialog has ended.
    void OnDestroy();

    TStackedPage* CreatePage(int pageId) override;
    void OnPageChanged(int pageId, bool activated) override;
    bool IsUpdateMode() const override;

    CInstallOmbraApp& App() const { return m_app; }

    // Told of every page change after it is logged (the unattended driver).
    void SetPageObserver(std::function<void(int, bool)> observer) {
        m_pageObserver = std::move(observer);
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CInstallOmbraApp& m_app;
    bool m_bInitialised = false;
    bool m_bDestroyed = false;
    std::function<void(int, bool)> m_pageObserver;
};

} // namespace ui
