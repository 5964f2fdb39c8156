#pragma once

#include "ui/StackedDialog.h"

#include <memory>

class CInstallOmbraApp;
class CInstallSteps;

namespace ui {

// The first page of a normal run: while it shows, the worker asks the update
// service for a newer setup program and fetches and checks it. Then the
// welcome page follows in this process, or the wizard closes so that the
// program starts again at exit (the newer setup, elevated when needed).
class CCheckForUpdates : public TStackedPage {
public:
    enum ControlId : int { IDC_STATUS = 1142 };
    static constexpr unsigned kAnimationTimer = 1142;

    explicit CCheckForUpdates(CInstallOmbraApp& app);

    void OnShowWindow(bool show, int status) override;
    // Enter: nothing while the check runs (the page goes on by itself when
    // it ends), else on to the welcome page.
    void OnOK() override;
    void OnCancel() override;
    // Nothing may close the wizard while the check runs.
    bool QueryCancel() override { return false; }
    void OnTimer(unsigned timerId) override;
    bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;

    void OnUmCuDownloadComplete(bool downloaded);

    // 0 checking, 1 downloading a newer setup.
    int m_nCheckState = 0;
    // The running check, for as long as it runs.
    std::weak_ptr<CInstallSteps> m_pWorker;
    // The check has not reported its end yet.
    bool m_bChecking = false;
    unsigned m_nTimerId = 0;
    int m_nAnimationStep = 0;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void AnimationTick();
    void ShowWelcomePage();

    CInstallOmbraApp& m_app;
};

} // namespace ui
