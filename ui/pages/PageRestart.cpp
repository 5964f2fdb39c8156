/*
 * Runs the restart page. At init it builds the controls and loads the picture and body text. Each
 * time the page is shown it picks its wording from m_app.m_nRestartReason, focuses Restart, turns
 * off the frame's close box and labels the telemetry document with the product service's site id.
 * Both Restart and Restart Later first record the next-logon command through the app's
 * SetupRunOnce. Restart only restarts and ends the wizard when that record succeeded; Restart
 * Later ends the wizard either way. In demo mode a click on the title jumps straight to the finish
 * page.
 */
#include "ui/pages/PageRestart.h"

#include "app/InstallOmbraApp.h"
#include "documents/ServiceConfig/ServiceConfig.h"
#include "log/Log.h"
#include "product/ClientUtils.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/SystemRestart.h"
#include "ui/pages/PageProgress.h"

#include <QLabel>
#include <QMouseEvent>

#include <cstdio>

namespace ui {

namespace {

constexpr const char* kSystem = "KVMetric";

QString Text(unsigned id) {
    return QString::fromStdString(resources::String(id));
}

// A static text that sends its command to the page when it is clicked.
class CNotifyLabel : public QLabel {
public:
    explicit CNotifyLabel(const QString& text) : QLabel(text) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        // Like a button, a press that is dragged off the label and released outside it sends
        // nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            // The command id is read from the ombraControlId property; a label without it sends 0,
            // because QVariant::toInt gives 0 for an invalid value.
            SendCommandToParent(this, property("ombraControlId").toInt());
        }
    }
};

} // namespace

CPageRestart::CPageRestart(CInstallOmbraApp& app) : m_app(app) {}

bool CPageRestart::BuildTemplate() {
    // The title is the clickable label, so a click sends IDC_TITLE to OnCommand, where demo mode
    // uses it.
    m_staticTitle =
        AddControl(IDC_TITLE, new CNotifyLabel("You're Almost Done!"), 40, 100, 595, 34);
    m_staticText = AddControl(IDC_TEXT, new QLabel, 40, 140, 595, 50);
    m_staticText->setWordWrap(true);
    m_staticText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_staticPicture = AddControl(IDC_PICTURE, new QLabel, 40, 204, 100, 100);
    m_staticPicture->setAlignment(Qt::AlignCenter);
    m_staticNote = AddControl(
        IDC_NOTE, new QLabel("Note: Your computer will not be fully protected until you restart."),
        160, 210, 475, 50);
    m_staticNote->setWordWrap(true);
    m_staticNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_staticRecommendation = AddControl(
        IDC_RECOMMENDATION,
        new QLabel(
            "We recommend you save your work and close any open programs before restarting."),
        160, 266, 475, 50);
    m_staticRecommendation->setWordWrap(true);
    m_staticRecommendation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_linkRestartLater =
        AddControl(IDC_RESTART_LATER, new CHyperlink("Restart Later"), 34, 470, 300, 30);
    m_btnRestart = AddControl(IDC_RESTART, new CTransButton("Restart"), 495, 462, 140, 44);
    SetDefaultButton(m_btnRestart);
    SetTitleControls(IDC_TITLE, IDC_TEXT);
    return true;
}

bool CPageRestart::OnInitDialog() {
    TStackedPage::OnInitDialog();
    m_bmpRestart = LoadPng(503);
    m_staticPicture->setPixmap(m_bmpRestart);
    m_staticTitle->setFont(TitleFont());
    m_staticNote->setFont(TitleFont());
    // m_bUpdate picks between two body strings: one for update runs and one for every other run.
    m_staticText->setText(Text(m_app.m_bUpdate ? 256 : 255));
    setWindowTitle("PageRestart");
    return true;
}

void CPageRestart::OnShowWindow(bool show, int status) {
    // 1.
    TStackedPage::OnShowWindow(show, status);

    // 2.
    ShowTexts();

    // 3.
    m_btnRestart->setFocus(Qt::OtherFocusReason);

    // 4. While the page shows, the wizard cannot be closed from its frame.
    if (TStackedDialog* host = Host()) {
        // The argument is inverted: showing the page turns the close box off, and hiding the page
        // turns it back on for the next pages.
        host->SetCloseBox(!show);
    }

    // 5.
    UpdateTelemetryHeader();
}

void CPageRestart::ShowTexts() {
    // The note and the recommendation swap fonts between the two branches, so the line that
    // matters gets the title font. The else branch shows Restart Later again in case the page is
    // shown once more with another reason.
    if (m_app.m_nRestartReason == 1) {
        // The removal of the conflicting programs needs the restart now: it
        // cannot be put off.
        m_staticTitle->setText(Text(299));
        m_staticNote->setText(Text(294));
        m_staticNote->setFont(TextFont());
        m_staticRecommendation->setText(Text(295));
        m_staticRecommendation->setFont(TitleFont());
        m_linkRestartLater->hide();
    } else {
        m_staticTitle->setText(Text(298));
        m_staticNote->setText(Text(297));
        m_staticNote->setFont(TitleFont());
        m_staticRecommendation->setText(Text(296));
        m_staticRecommendation->setFont(TextFont());
        m_linkRestartLater->show();
    }
}

std::optional<std::string> CPageRestart::ReadSiteId(TStackedDialog* host) {
    // This is null both when the wizard has no progress page and when that page is of another
    // type.
    auto* progress = host ? dynamic_cast<CPageProgress*>(host->GetPage(IDD_PROGRESS)) : nullptr;
    if (progress == nullptr) {
        return std::nullopt;
    }
    // The service properties are read through the progress page's connection, so that connection
    // must exist before GetServiceProperties.
    progress->EnsureConnection();
    KvXmlServiceConfig::CServiceConfig config;
    if (!ClientUtils::GetServiceProperties(config)) {
        return std::nullopt;
    }
    return config.m_strSiteID;
}

void CPageRestart::UpdateTelemetryHeader() {
    std::optional<std::string> siteId = ReadSiteId(Host());
    if (!siteId) {
        // Telemetry still gets a document label; the failure is only traced.
        siteId = kBadSiteId;
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CPageRestart::OnShowWindow", "Error getting site ID");
    }
    CKVMetric& metric = m_app.Metric();
    metric.RecordDataPoint("Site ID Test", "Site ID Test");
    metric.SetDocumentAttributes("InstallOmbra", *siteId, "InstallOmbra");
}

void CPageRestart::OnCommand(int id) {
    switch (id) {
    case IDC_RESTART:
        // Without the command for the next logon the setup could not go on
        // after the restart; the user can try again or restart later.
        if (_SetupRunOnce()) {
            RestartWindows();
            // The wizard ends whether or not the restart request was accepted; RestartWindows has
            // already reported a refusal.
            EndWizard();
        }
        break;
    case IDC_RESTART_LATER:
        // The result is ignored here: putting the restart off ends the wizard even when no command
        // was written.
        _SetupRunOnce();
        EndWizard();
        break;
    case IDC_TITLE:
        if (m_app.m_nDemo != 0) {
            if (TStackedDialog* host = Host()) {
                host->ShowPage(IDD_FINISH);
            }
        }
        break;
    default:
        TStackedPage::OnCommand(id);
        break;
    }
}

bool CPageRestart::_SetupRunOnce() {
    // Forwards to the app, passing this file's log system and this method's name as the logging
    // context.
    return m_app.SetupRunOnce(false, kSystem, "CPageRestart::_SetupRunOnce");
}

void CPageRestart::RestartWindows() {
    const SystemRestartResult result = RequestSystemRestart();
    if (result.accepted) {
        return;
    }
    std::string reason = result.error;
    // An empty error text falls back to the numeric code; for example, code 5 gives "Unknown error
    // 0x5".
    if (reason.empty()) {
        char unknown[48];
        std::snprintf(unknown, sizeof unknown, "Unknown error 0x%0lX", result.code);
        reason = unknown;
    }
    LogMessage(LOG_LEVEL_ERROR, kSystem, "CPageRestart::RestartWindows",
               "The restart request failed: %s", reason.c_str());
    // The reason is appended directly to the resource string, with no separator added here.
    const std::string text = resources::String(resources::IDS_RESTART_FAILED) + reason;
    if (TStackedDialog* host = Host()) {
        host->Services().MessageBox(this, text, MessageBoxKind::Ok, MessageBoxIcon::Warning);
    }
}

void CPageRestart::EndWizard() {
    if (TStackedDialog* host = Host()) {
        host->EndDialog(IDOK);
    }
}

} // namespace ui
