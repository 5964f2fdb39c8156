#pragma once

#include "ui/StackedDialog.h"
#include "ui/TransControl.h"

#include <QPixmap>

#include <optional>
#include <string>

class CInstallOmbraApp;
class QLabel;

namespace ui {

class CHyperlink;

// Asks the user to restart the computer so that the setup can go on: on
// the removal page after the conflicting programs' boot actions, on the
// finish page after the runtime setup, or from the start after the product
// installer asked for it. Both actions leave the restart command for the
// next logon first; "Restart" then restarts the machine, "Restart Later"
// only ends the wizard. The page cannot be cancelled.
class CPageRestart : public TStackedPage {
public:
    enum ControlId : int {
        IDC_TITLE = 1055,
        IDC_TEXT = 1056,
        IDC_RECOMMENDATION = 1057,
        IDC_PICTURE = 1058,
        IDC_NOTE = 1059,
        IDC_RESTART = 1060,
        IDC_RESTART_LATER = 1061,
    };
    // The site id the telemetry carries when the product service cannot
    // give one.
    static constexpr const char* kBadSiteId = "BAD  SITE ID";

    explicit CPageRestart(CInstallOmbraApp& app);

    void OnShowWindow(bool show, int status) override;
    // Escape and the close box do nothing: the restart must not be skipped
    // by accident.
    bool QueryCancel() override { return false; }
    void OnCommand(int id) override;

    // Leaves the restart command for the next logon; true when it was
    // written.
    bool _SetupRunOnce();
    // Asks for the system restart; a refusal is shown to the user.
    void RestartWindows();

    // The product service's site id, read through the progress page's
    // connection to the service; nullopt when the wizard has no progress
    // page or the service did not give its configuration.
    static std::optional<std::string> ReadSiteId(TStackedDialog* host);

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void ShowTexts();
    void UpdateTelemetryHeader();
    void EndWizard();

    CInstallOmbraApp& m_app;
    CTransButton* m_btnRestart = nullptr;
    CHyperlink* m_linkRestartLater = nullptr;
    QLabel* m_staticText = nullptr;
    QLabel* m_staticRecommendation = nullptr;
    QLabel* m_staticNote = nullptr;
    QLabel* m_staticTitle = nullptr;
    QLabel* m_staticPicture = nullptr;
    QPixmap m_bmpRestart;
};

} // namespace ui
