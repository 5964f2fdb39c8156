#pragma once

#include "ui/StackedDialog.h"
#include "ui/TransControl.h"

#include <QCheckBox>
#include <QPixmap>

#include <string>

class CInstallOmbraApp;
class QLabel;

namespace ui {

class CHyperlink;

// The last page of a successful run: the product is installed (or updated),
// the user chooses whether this computer takes part in the sample-sharing
// network, and leaving the page applies the choice and starts the product's
// user interface, plainly or on its social-feed protection feature.
class CPageFinish : public TStackedPage {
public:
    enum ControlId : int {
        IDC_TITLE = 1070,
        IDC_TEXT = 1071,
        IDC_SENTRYNET = 1073,
        IDC_CONTINUE = 1077,
        IDC_WHAT_IS_SENTRYNET = 1078,
        IDC_FEATURE = 1143,
        IDC_FEATURE_PICTURE = 1144,
    };
    // The product's user-interface program inside the product's folder.
    static constexpr const char* kProductUiName = "kvamui";
    // The argument that opens the social-feed protection feature.
    static constexpr const char* kFeatureArgument = "FEEDGUARD";

    explicit CPageFinish(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnCommand(int id) override;
    // Enter and cancel leave without applying the choice or starting
    // anything.
    void OnOK() override;
    bool QueryCancel() override { return true; }

    // Applies the sample-network choice (outside update mode), starts the
    // product's user interface with the argument (none when empty) when it
    // is to be started, and ends the wizard.
    void FinishAndLaunch(const std::string& argument);

    // The product's user-interface program; empty when it is not started.
    std::string m_strProductUiPath;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void FindProductUi();
    void UpdateTelemetryHeader();
    void StartProductUi(const std::string& argument);

    CInstallOmbraApp& m_app;
    CTransControl<QCheckBox>* m_chkSentryNet = nullptr;
    QLabel* m_staticFeaturePicture = nullptr;
    QLabel* m_staticText = nullptr;
    CTransButton* m_btnContinue = nullptr;
    CHyperlink* m_linkWhatIsSentryNet = nullptr;
    QPixmap m_bmpFeature;
    CHyperlink* m_linkFeature = nullptr;
};

} // namespace ui
