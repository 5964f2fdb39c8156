#pragma once

#include "ui/StackedDialog.h"
#include "worker/InstallSteps.h"

#include <memory>

namespace ui {

// The progress bar message a worker sends to its page: the position, in
// wParam, of the page's bar.
constexpr unsigned PBM_SETPOS = 0x0400 + 2;

// What a worker step reports to: the page that started it, named by its
// handle, so that a page that goes away while the step runs is simply no
// longer reached. The fields the step writes live here, shared by the page
// and the step, and outlive whichever ends first.
class CPageStepOwner : public IStepOwner {
public:
    explicit CPageStepOwner(PageHandle page, std::shared_ptr<CProgressFields> progress = nullptr,
                            std::shared_ptr<CRemovalFields> removal = nullptr);

    bool PostPageMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;
    // Sends PBM_SETPOS to the page and waits until the page has handled it.
    void SetProgressBarPos(int position) override;
    std::shared_ptr<CProgressFields> ProgressFields() override { return m_progress; }
    std::shared_ptr<CRemovalFields> RemovalFields() override { return m_removal; }

private:
    PageHandle m_hPage;
    std::shared_ptr<CProgressFields> m_progress;
    std::shared_ptr<CRemovalFields> m_removal;
};

} // namespace ui
