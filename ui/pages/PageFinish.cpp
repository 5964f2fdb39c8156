/*
 * Builds the final page and leaves the wizard from it. OnInitDialog sets the text for install or
 * update mode and, outside update mode, checks the sample-network box. OnSetActive brings the host
 * to the front and looks up the product's user-interface program under the install folder read
 * from the machine settings. When that program will not be started, it relabels the button to
 * Close. It then focuses the button and sets the telemetry document attributes. Continue and the
 * feature link both call FinishAndLaunch, which prepares the progress page's service connection,
 * applies the checkbox there, starts the program and ends the dialog; Enter ends the dialog
 * without any of that.
 */
#include "ui/pages/PageFinish.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "product/ProductInstaller.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/pages/PageProgress.h"
#include "ui/pages/PageRestart.h"
#include "ui/pages/PopupSentryNet.h"

#include <QLabel>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace ui {

namespace {

// Log subsystem tag for this page's entries.
constexpr const char* kSystem = "KVWinHttp";

// Looks up a string resource as a QString, ready for labels.
QString Text(unsigned id) {
    return QString::fromStdString(resources::String(id));
}

} // namespace

CPageFinish::CPageFinish(CInstallOmbraApp& app) : m_app(app) {}

bool CPageFinish::BuildTemplate() {
    AddControl(IDC_TITLE, new QLabel("You're Done!"), 40, 100, 595, 34);
    m_staticText = AddControl(IDC_TEXT, new QLabel, 40, 140, 595, 50);
    m_staticText->setWordWrap(true);
    m_staticText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_staticFeaturePicture = AddControl(IDC_FEATURE_PICTURE, new QLabel, 40, 210, 100, 100);
    m_staticFeaturePicture->setAlignment(Qt::AlignCenter);
    m_linkFeature = AddControl(
        IDC_FEATURE, new CHyperlink("Ombra can now protect your Facebook News Feed. Find out how."),
        156, 240, 479, 44);
    m_linkFeature->SetMultiline(true);
    m_chkSentryNet = AddControl(IDC_SENTRYNET,
                                new CTransControl<QCheckBox>(
                                    "Update &SentryNet with new information from this computer.  "),
                                40, 340, 595, 30);
    m_linkWhatIsSentryNet =
        AddControl(IDC_WHAT_IS_SENTRYNET, new CHyperlink("What is SentryNet?"), 60, 372, 300, 30);
    m_btnContinue =
        AddControl(IDC_CONTINUE, new CTransButton("Continue to &Ombra"), 435, 462, 200, 44);
    SetDefaultButton(m_btnContinue);
    SetTitleControls(IDC_TITLE, IDC_TEXT);
    return true;
}

bool CPageFinish::OnInitDialog() {
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());
    m_bmpFeature = LoadPng(1072);
    m_staticFeaturePicture->setPixmap(m_bmpFeature);
    // In update mode the checkbox is hidden and left unchecked, and FinishAndLaunch does not apply
    // it.
    if (m_app.m_bUpdate) {
        // An update keeps the choice the user made at the install.
        m_chkSentryNet->hide();
        m_linkWhatIsSentryNet->hide();
        m_staticText->setText(Text(resources::IDS_FINISH_UPDATED));
    } else {
        m_chkSentryNet->setChecked(true);
        m_staticText->setText(Text(resources::IDS_FINISH_INSTALLED));
    }
    setWindowTitle("PageFinish");
    // The page gives the focus itself when it becomes active.
    return false;
}

bool CPageFinish::OnSetActive() {
    // 1.
    if (TStackedDialog* host = Host()) {
        host->SetTopmost();
    }

    // 2. and 3.
    FindProductUi();
    // An empty path means FindProductUi found no program. Either that or the no-launch flag turns
    // the button into a plain Close, matching FinishAndLaunch, which then starts nothing.
    if (m_app.m_bNoLaunch || m_strProductUiPath.empty()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CPageFinish::OnSetActive",
                   "KVAMUI not found or NoLaunchApp specified.");
        m_btnContinue->setText(Text(resources::IDS_CLOSE));
    }

    // 4.
    m_btnContinue->setFocus(Qt::OtherFocusReason);

    // 5.
    UpdateTelemetryHeader();
    return true;
}

void CPageFinish::FindProductUi() {
    std::filesystem::path program;
    // With no settings store or no install-folder value, program stays empty and the path is
    // cleared below.
    if (const auto& settings = m_app.Services().settings) {
        if (const auto folder = settings->GetString(platform::Hive::Machine, product::kServiceKey,
                                                    product::kInstallDirValue)) {
            program = std::filesystem::path(*folder) / kProductUiName;
        }
    }
    // The error_code overload keeps exists from throwing; a failed check counts as not found.
    std::error_code error;
    if (!program.empty() && std::filesystem::exists(program, error)) {
        m_strProductUiPath = program.string();
    } else {
        m_strProductUiPath.clear();
    }
}

void CPageFinish::UpdateTelemetryHeader() {
    std::optional<std::string> siteId = CPageRestart::ReadSiteId(Host());
    if (!siteId) {
        // A missing site id is replaced by the restart page's marker value, so the attributes are
        // still set.
        siteId = CPageRestart::kBadSiteId;
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CPageFinish::OnSetActive", "Error getting site ID");
    }
    m_app.Metric().SetDocumentAttributes("InstallOmbra", *siteId, "InstallOmbra");
}

void CPageFinish::OnCommand(int id) {
    switch (id) {
    case IDC_CONTINUE:
        // An empty argument starts the program with no arguments.
        FinishAndLaunch(std::string());
        break;
    case IDC_FEATURE:
        FinishAndLaunch(kFeatureArgument);
        break;
    case IDC_WHAT_IS_SENTRYNET: {
        // Modal: the page waits here until the popup closes.
        CPopupSentryNet popup(window());
        popup.exec();
        break;
    }
    default:
        TStackedPage::OnCommand(id);
        break;
    }
}

void CPageFinish::OnOK() {
    if (TStackedDialog* host = Host()) {
        host->EndDialog(0);
    }
}

void CPageFinish::FinishAndLaunch(const std::string& argument) {
    // 1.
    TStackedDialog* host = Host();
    // The progress page owns the service connection and the post-install settings; without a host
    // or that page, the checkbox choice is not applied.
    auto* progress = host ? dynamic_cast<CPageProgress*>(host->GetPage(IDD_PROGRESS)) : nullptr;
    if (progress != nullptr) {
        // Creates the progress page's connection if it has none yet, before the choice is applied
        // through it.
        progress->EnsureConnection();
        if (!m_app.m_bUpdate) {
            progress->EnableSentryNet(m_chkSentryNet->isChecked());
        }
    }

    // 2.
    if (!m_app.m_bNoLaunch && !m_strProductUiPath.empty()) {
        // Same test as in OnSetActive, so the program starts only when the button did not read
        // Close.
        StartProductUi(argument);
    }

    // 3.
    if (host) {
        host->EndDialog(0);
    }
}

void CPageFinish::StartProductUi(const std::string& argument) {
    const std::shared_ptr<platform::IProcessLauncher> launcher = m_app.Services().launcher;
    if (!launcher) {
        return;
    }
    // The feature link passes kFeatureArgument and gets a one-element list; Continue passes an
    // empty string and gets an empty list.
    std::vector<std::string> args;
    if (!argument.empty()) {
        args.push_back(argument);
    }
    // Whether it starts is not our concern any more: the setup is over.
    const std::optional<pid_t> pid = launcher->Start(m_strProductUiPath, args);
    // A failed launch is not reported; the wizard still ends.
    if (!pid) {
        return;
    }
    // The product's window outlives the wizard as a rule, but the setup may
    // still run for a while (the telemetry upload); whoever ends first, the
    // child must not stay behind as a zombie of ours.
    std::thread([launcher, child = *pid] {
        // The detached thread holds its own copy of the launcher pointer, so the launcher outlives
        // the page. It waits up to 24 * 366 = 8784 hours for the child.
        launcher->Wait(child, std::chrono::hours(24 * 366));
    }).detach();
}

} // namespace ui
