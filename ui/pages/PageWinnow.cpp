#include "ui/pages/PageWinnow.h"

#include "app/InstallOmbraApp.h"
#include "documents/Winnow/Winnow.h"
#include "log/Log.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/StepOwner.h"
#include "ui/TransControl.h"
#include "worker/InstallSteps.h"
#include "worker/WinnowSdk.h"

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>

#include <filesystem>

namespace ui {

namespace {

constexpr const char* kSystem = "KVMetric";
constexpr int kProgressRange = 1000;

std::string Context(const char* operation) {
    return std::string("CPageWinnow::") + operation;
}

QString Text(unsigned id) {
    return QString::fromStdString(resources::String(id));
}

} // namespace

CPageWinnow::CPageWinnow(CInstallOmbraApp& app)
    : m_pRemovalFields(std::make_shared<CRemovalFields>()), m_app(app) {}

bool CPageWinnow::BuildTemplate() {
    auto* title = AddControl(IDC_TITLE, new QLabel("We're now installing Ombra on your computer."),
                             40, 92, 595, 34);
    title->setWordWrap(true);

    // The step rows imitate the progress page, so that the removal looks
    // like its first step.
    m_staticStepPreparing =
        AddControl(IDC_STEP_PREPARING, new QLabel("Preparing computer"), 70, 144, 330, 30);
    m_staticStepPreparingStatus =
        AddControl(IDC_STEP_PREPARING_STATUS, new QLabel("In progress"), 420, 144, 215, 30);
    const char* rows[] = {"Getting needed files", "Getting latest Ombra", "Installing Ombra",
                          "Getting latest definitions", "Performing first scan"};
    DescribeStepRow(m_staticStepPreparing, m_staticStepPreparingStatus->text());
    for (int i = 0; i < 5; ++i) {
        DescribeStepRow(
            AddControl(IDC_STEP_FILES + i, new QLabel(rows[i]), 70, 180 + 30 * i, 330, 28), {});
    }

    auto* explanation = AddControl(
        IDC_EXPLANATION,
        new QLabel("Only one security product should be installed at a time.  These programs "
                   "should be removed before Ombra can be installed.  Ombra can remove the "
                   "programs automatically, or you can uninstall them yourself using the Control "
                   "Panel."),
        40, 128, 595, 92);
    explanation->setWordWrap(true);
    explanation->hide();

    m_listProducts = AddControl(IDC_PRODUCT_LIST, new QListWidget, 40, 224, 595, 100);
    m_listProducts->setSelectionMode(QAbstractItemView::NoSelection);
    m_listProducts->setAccessibleName("Programs that will be removed");
    m_listProducts->setFocusPolicy(Qt::NoFocus);
    m_listProducts->hide();

    m_staticStatus = AddControl(
        IDC_STATUS, new QLabel("Downloading conflicting programs information"), 40, 338, 595, 28);
    m_staticRemoveText =
        AddControl(IDC_REMOVE_TEXT, new QLabel("Ombra will remove these programs and restart."), 40,
                   338, 595, 28);

    m_progress = AddControl(IDC_PROGRESS, new QProgressBar, 40, 374, 595, 18);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName("Removal progress");

    m_btnRemove = AddControl(IDC_REMOVE, new CTransButton(Text(300)), 415, 392, 220, 44);
    m_btnRemove->hide();
    SetDefaultButton(m_btnRemove);

    m_linkUninstall = AddControl(
        IDC_UNINSTALL_LINK,
        new CHyperlink("Uninstall Programs from the Programs and Features Control Panel"), 40, 462,
        595, 30);
    m_linkUninstall->hide();
    SetTitleControls(IDC_TITLE, IDC_STATUS);
    return true;
}

bool CPageWinnow::OnInitDialog() {
    TStackedPage::OnInitDialog();
    for (int id : {IDC_TITLE, IDC_STEP_PREPARING, IDC_STEP_PREPARING_STATUS}) {
        GetDlgItem(id)->setFont(TitleFont());
    }
    m_progress->setRange(0, kProgressRange);
    m_progress->setValue(0);
    setWindowTitle("PageWinnow");
    return true;
}

bool CPageWinnow::OnSetActive() {
    const std::string context = Context("OnSetActive");
    if (m_app.m_bRestarting) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW post-boot flag set.  Set state to CleanAfterReboot.");
        SetPageState(kCleanAfterReboot);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW post-boot flag not set.  Set state to Download.");
        SetPageState(kDownload);
    }
    return true;
}

void CPageWinnow::SetStatus(unsigned stringId) {
    // Hidden and shown again, so that the transparent text repaints cleanly.
    m_staticStatus->hide();
    m_staticStatus->setText(Text(stringId));
    m_staticStatus->show();
}

void CPageWinnow::SetMarquee(bool on) {
    // A bar without a range is Qt's busy indicator; the download bar gets
    // its range back, at the position it had.
    m_bMarquee = on;
    if (on) {
        m_progress->setRange(0, 0);
    } else {
        m_progress->setRange(0, kProgressRange);
    }
}

void CPageWinnow::ShowBusy() {
    m_progress->show();
    m_btnRemove->hide();
    m_linkUninstall->hide();
}

void CPageWinnow::StartWorker(int step) {
    auto owner = std::make_shared<CPageStepOwner>(Handle(), nullptr, m_pRemovalFields);
    auto worker = CInstallSteps::Create(m_app, std::move(owner), step);
    m_pWorker = worker;
    worker->Resume();
}

void CPageWinnow::SetPageState(int state) {
    const std::string context = Context("SetPageState");
    std::filesystem::path setupFolder;
    m_app.GetSetupFolder(setupFolder);
    m_strResultsPath = WinnowSdk::ResultsPath(setupFolder).string();

    static const char* const kLines[] = {
        "Configuring WINNOW page for download.",
        "Configuring WINNOW page for scan.",
        "Configuring WINNOW page for prompt.",
        "Configuring WINNOW page for pre-boot clean.",
        "Configuring WINNOW page for post-boot clean.",
    };
    static const int kSteps[] = {2, 3, -1, 4, 5};
    if (state < kDownload || state > kCleanAfterReboot) {
        return;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(), "%s", kLines[state]);
    ShowState(state);
    if (kSteps[state] >= 0) {
        StartWorker(kSteps[state]);
    }
}

void CPageWinnow::ShowState(int state) {
    m_nPageState = state;
    switch (state) {
    case kDownload:
        m_staticRemoveText->hide();
        SetStatus(303);
        SetMarquee(false);
        ShowBusy();
        break;
    case kScan:
        m_staticRemoveText->hide();
        SetStatus(304);
        SetMarquee(true);
        ShowBusy();
        break;
    case kPrompt:
        LoadProgramList();
        m_staticStatus->hide();
        m_staticRemoveText->setText(Text(305));
        m_staticRemoveText->show();
        m_listProducts->show();
        ShowDlgItem(IDC_EXPLANATION, true);
        for (int id = IDC_STEP_PREPARING; id <= IDC_STEP_SCAN; ++id) {
            ShowDlgItem(id, false);
        }
        m_progress->hide();
        SetMarquee(false);
        m_btnRemove->show();
        m_linkUninstall->show();
        break;
    case kCleanBeforeReboot:
    case kCleanAfterReboot:
        LoadProgramList();
        m_staticRemoveText->hide();
        SetStatus(306);
        SetMarquee(true);
        ShowBusy();
        break;
    default:
        break;
    }
}

void CPageWinnow::LeaveRemovalPage() {
    TStackedDialog* host = Host();
    const CAppServices& services = m_app.Services();
    const bool added =
        services.settings && services.folders
            ? CVInstallHelper::FindIncompatiblePrograms(m_app.m_mapIncompatiblePrograms,
                                                        *services.settings, *services.folders)
            : CVInstallHelper::FindIncompatiblePrograms(m_app.m_mapIncompatiblePrograms);
    if (added) {
        m_app.m_bShowIncompatible = true;
        if (host) {
            host->ShowPage(IDD_REQUIREMENTS);
        }
        return;
    }
    if (host) {
        host->ShowNextPage();
    }
}

void CPageWinnow::OnWinnowDownloadComplete(bool success) {
    const std::string context = Context("OnWinnowDownloadComplete");
    if (success) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW download succeeded.  Set state to Scan.");
        SetPageState(kScan);
        return;
    }
    // The removal is not worth stopping the installation for.
    LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
               "WINNOW download failed.  Move to next page.");
    LeaveRemovalPage();
}

void CPageWinnow::OnWinnowScanComplete(bool success, uint32_t found) {
    const std::string context = Context("OnWinnowScanComplete");
    m_nProductsFound = found;
    if (!success) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "WINNOW scan failed.  Move to next page.");
        LeaveRemovalPage();
    } else if (found > 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW scan succeeded and products were found.  Set state to Prompt.");
        SetPageState(kPrompt);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW scan succeeded and no products were found.  Move to next page.");
        LeaveRemovalPage();
    }
}

void CPageWinnow::OnOK() {
    const std::string context = Context("OnOK");
    // The button only acts while the page waits for the user; Enter while a
    // step runs must not start a second worker.
    if (m_btnRemove->isHidden()) {
        return;
    }
    if (m_bRescanRequested) {
        m_btnRemove->setText(Text(300));
        m_nProductsFound = 0;
        m_bRescanRequested = false;
        if (m_programsManager) {
            // Reaps it when it has ended; it may well still be open.
            if (const auto& launcher = m_app.Services().launcher;
                launcher && !launcher->Poll(*m_programsManager).running) {
                m_programsManager.reset();
            }
        }
        SetPageState(kScan);
    } else if (m_nProductsFound != 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Products found during WINNOW scan.  Set state to CleanBeforeReboot.");
        SetPageState(kCleanBeforeReboot);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Products not found during WINNOW scan.  Move to next page.");
        LeaveRemovalPage();
    }
}

void CPageWinnow::OnCancel() {
    if (TStackedDialog* host = Host()) {
        host->EndDialog(0);
    }
}

void CPageWinnow::OnCommand(int id) {
    if (id == IDC_UNINSTALL_LINK) {
        RequestManualUninstall();
        return;
    }
    TStackedPage::OnCommand(id);
}

bool CPageWinnow::OpenProgramsManager() {
    const std::string context = Context("RequestManualUninstall");
    std::string command = kDefaultProgramsManager;
    if (const auto& settings = m_app.Services().settings) {
        if (auto text = settings->GetString(platform::Hive::Machine, m_app.ProgramKey(),
                                            kProgramsManagerValue);
            text && !text->empty()) {
            command = *text;
        }
    }
    std::vector<std::string> words = platform::SplitCommandLine(command);
    const auto& launcher = m_app.Services().launcher;
    if (words.empty() || !launcher) {
        return false;
    }
    const std::string program = words.front();
    words.erase(words.begin());
    int error = 0;
    m_programsManager = launcher->Start(program, words, &error);
    if (!m_programsManager) {
        LogMessageWithError(static_cast<uint32_t>(error), LOG_LEVEL_ERROR, kSystem, context.c_str(),
                            "Could not open the programs manager <%s>.", command.c_str());
        return false;
    }
    return true;
}

void CPageWinnow::RequestManualUninstall() {
    OpenProgramsManager();
    m_bRescanRequested = true;
    ShowRescanRequest();
}

void CPageWinnow::ShowRescanRequest() {
    m_staticRemoveText->hide();
    SetStatus(302);
    m_btnRemove->setText(Text(301));
}

void CPageWinnow::OnWinnowBootComplete(bool success, uint32_t taken) {
    const std::string context = Context("OnWinnowBootComplete");
    if (!success) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "WINNOW boot actions failed.  Move to next page.");
        LeaveRemovalPage();
    } else if (taken > 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW boot actions succeeded and actions were taken.  Move to Restart page.");
        m_app.m_nRestartReason = 1;
        if (TStackedDialog* host = Host()) {
            host->ShowPage(IDD_RESTART);
        }
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "WINNOW boot actions succeeded and no actions were taken.  Perform post boot "
                   "actions.");
        StartWorker(5);
    }
}

void CPageWinnow::OnWinnowPostBootComplete(bool success, uint32_t taken) {
    const std::string context = Context("OnWinnowPostBootComplete");
    if (!success) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context.c_str(),
                   "WINNOW post boot actions failed.  Move to next page.");
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   taken > 0
                       ? "WINNOW post boot actions succeeded and actions were taken.  Move to next "
                         "page."
                       : "WINNOW post boot actions succeeded and no actions were taken.  Move to "
                         "next page.");
    }
    LeaveRemovalPage();
}

void CPageWinnow::LoadProgramList() {
    const std::string context = Context("LoadProgramList");
    m_listProducts->clear();
    // The reader makes up to five attempts, 10 ms apart, so that a document
    // the SDK is rewriting at this moment is read once it is whole again.
    KvXmlWinnow::CWinnow results;
    std::string errorText;
    const long code = KvXml::ReadFromFile(results, m_strResultsPath.c_str(), &errorText);
    if (!KvXml::Succeeded(code)) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
                   "Failed to load WINNOW scan results.  List will be empty.  Path=<%s>, "
                   "ErrorCode=<%u>, ErrorMessage=<%s>.",
                   m_strResultsPath.c_str(), static_cast<unsigned>(code), errorText.c_str());
        return;
    }
    const auto& products = results.m_Products.m_Product;
    LogMessage(LOG_LEVEL_TRACE, kSystem, context.c_str(),
               "Successfully loaded WINNOW scan results.  Adding %u products to the list.  "
               "Path=<%s>.",
               static_cast<unsigned>(products.size()), m_strResultsPath.c_str());
    for (const auto& product : products) {
        const std::string name = product.m_strName.Get();
        m_listProducts->addItem(QString::fromStdString(name));
        m_app.Metric().RecordDataPoint("WINNOW scan result", name);
    }
}

bool CPageWinnow::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
    case PBM_SETPOS:
        m_progress->setValue(static_cast<int>(wParam));
        return true;
    case WM_STEP_STARTED:
        OnWinnowDownloadComplete(wParam != 0);
        return true;
    case WM_STEP_PROGRESSED:
        OnWinnowScanComplete(wParam != 0, static_cast<uint32_t>(lParam));
        return true;
    case WM_STEP_ACTIONS:
        OnWinnowBootComplete(wParam != 0, static_cast<uint32_t>(lParam));
        return true;
    case WM_STEP_POST_BOOT:
        OnWinnowPostBootComplete(wParam != 0, static_cast<uint32_t>(lParam));
        return true;
    default:
        return TStackedPage::OnMessage(message, wParam, lParam);
    }
}

} // namespace ui
