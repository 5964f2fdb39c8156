/*
 * Relays a worker step's reports to the page named by its handle, so a page that has already ended
 * is simply not reached.
 */
#include "ui/StepOwner.h"

namespace ui {

CPageStepOwner::CPageStepOwner(PageHandle page, std::shared_ptr<CProgressFields> progress,
                               std::shared_ptr<CRemovalFields> removal)
    : m_hPage(page), m_progress(std::move(progress)), m_removal(std::move(removal)) {}

bool CPageStepOwner::PostPageMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return ui::PostPageMessage(m_hPage, message, wParam, lParam);
}

void CPageStepOwner::SetProgressBarPos(int position) {
    // The result is ignored: when the page has ended, the position is just lost and the worker
    // goes on.
    SendPageMessage(m_hPage, PBM_SETPOS, static_cast<uintptr_t>(position), 0);
}

} // namespace ui
