/*
 * The page that stops setup on a requirement problem: a downgrade, programs that must be removed
 * first, or no internet access. OnSetActive picks one state from the app's flags, in that order of
 * priority, fills the texts and shows only the controls of that state. It returns false when none
 * applies. Uninstalling a listed program starts its removal through the privileged helper or the
 * launcher, waits on a modal popup, then searches for incompatible programs again and either shows
 * this page anew or moves on. State is shared with the app through m_bDowngrade,
 * m_bShowIncompatible, m_bInternetAvailable and m_mapIncompatiblePrograms.
 */
#include "ui/pages/PageRequirements.h"

#include "app/InstallOmbraApp.h"
#include "helper/HelperClient.h"
#include "log/Log.h"
#include "net/KVShellHelper.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/TransControl.h"
#include "ui/pages/PopupContinue.h"
#include "worker/InstallSteps.h"

#include <QLabel>
#include <QListWidget>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

namespace ui {

namespace {

// The resource of the page's picture, loaded once on the first activation.
constexpr int kPicture = 587;

// String-table ids of each state's texts; IDS_INCOMPATIBLE_CONFIRM is the question asked before
// the incompatible state is left.
constexpr unsigned IDS_DOWNGRADE_BODY = 263;
constexpr unsigned IDS_DOWNGRADE_SUBTITLE = 271;
constexpr unsigned IDS_DOWNGRADE_TITLE = 272;
constexpr unsigned IDS_INCOMPATIBLE_SUBTITLE = 274;
constexpr unsigned IDS_INCOMPATIBLE_TITLE = 1166;
constexpr unsigned IDS_INCOMPATIBLE_CONFIRM = 1139;
constexpr unsigned IDS_NO_INTERNET_TITLE = 290;
constexpr unsigned IDS_NO_INTERNET_SUBTITLE = 285;
constexpr unsigned IDS_NO_INTERNET_BODY = 286;

// A program named without a folder is looked up in PATH, as the command
// line of an uninstall entry expects; the launcher itself never searches.
std::filesystem::path ResolveProgram(const std::string& name) {
    // Any name holding a slash, relative or absolute, is used as given.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to "/usr/bin:/bin".
    std::string_view folders = path != nullptr && path[0] != '\0' ? path : "/usr/bin:/bin";
    // Each pass takes the folder up to the next colon; an empty entry means the current folder, so
    // PATH "a::b" tries a, then ".", then b. The first regular, executable file wins.
    while (true) {
        const size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // The last entry has no colon after it, so the loop stops once it has been tried.
        if (end == std::string_view::npos) {
            break;
        }
        folders.remove_prefix(end + 1);
    }
    // Not found: the launcher reports the name as missing.
    return name;
}

} // namespace

CPageRequirements::CPageRequirements(CInstallOmbraApp& app) : m_app(app) {}

// Several controls share a place: the program list covers the picture and body at (40,190), Close
// and Continue sit at (495,462), and Live Chat and Technical Support sit at (34,470); OnSetActive
// shows one of each.
bool CPageRequirements::BuildTemplate() {
    auto* title = AddControl(IDC_TITLE, new QLabel("We're sorry, but there is a problem..."), 40,
                             100, 595, 34);
    title->setWordWrap(true);
    auto* subtitle = AddControl(
        IDC_SUBTITLE, new QLabel("There was a problem that prevented Ombra Setup from continuing:"),
        40, 136, 595, 44);
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_staticPicture = AddControl(IDC_PICTURE, new QLabel, 40, 190, 100, 100);
    m_staticPicture->setAlignment(Qt::AlignCenter);
    m_staticBody = AddControl(IDC_BODY, new QLabel, 156, 190, 479, 110);
    m_staticBody->setWordWrap(true);
    m_staticBody->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* line = AddControl(IDC_LINE, new QLabel, 156, 306, 479, 28);
    line->setWordWrap(true);

    m_listPrograms = AddControl(IDC_PROGRAM_LIST, new QListWidget, 40, 190, 595, 180);
    m_listPrograms->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listPrograms->setAccessibleName("Programs that must be removed");
    m_listPrograms->setSortingEnabled(true);
    m_listPrograms->setProperty("ombraOwnBackground", true);
    m_btnUninstall =
        AddControl(IDC_UNINSTALL, new CTransButton("Uninstall Selected"), 40, 382, 200, 44);
    m_linkContinueAnyway =
        AddControl(IDC_CONTINUE_ANYWAY, new CHyperlink("Continue Anyway"), 455, 390, 180, 30);
    m_linkContinueAnyway->SetAlignment(Qt::AlignRight);
    m_linkLiveChat =
        AddControl(IDC_LIVE_CHAT, new CHyperlink("Need help? Launch a Live Chat with Support"), 34,
                   470, 420, 30);
    m_linkPrograms = AddControl(
        IDC_PROGRAMS_LINK,
        new CHyperlink("Uninstall Programs from the Programs and Features Control Panel"), 34, 436,
        595, 30);
    m_linkSupport =
        AddControl(IDC_SUPPORT_LINK, new CHyperlink("Technical Support"), 34, 470, 300, 30);

    auto* close = AddControl(IDC_CLOSE, new CTransButton("Close"), 495, 462, 140, 44);
    auto* cancel = AddControl(IDCANCEL, new CTransButton("Cancel"), 345, 462, 140, 44);
    auto* next = AddControl(IDOK, new CTransButton("Continue"), 495, 462, 140, 44);
    SetDefaultButton(next);
    // Tab follows the reading order; the controls that share a place are
    // alternatives, of which one shows.
    QWidget* order[] = {m_listPrograms, m_btnUninstall, m_linkContinueAnyway,
                        m_linkPrograms, m_linkLiveChat, m_linkSupport,
                        cancel,         close,          next};
    // Chains each widget to the next, so nine widgets give eight links.
    for (size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
    SetTitleControls(IDC_TITLE, IDC_SUBTITLE);
    return true;
}

bool CPageRequirements::OnInitDialog() {
    // 1.
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());
    GetDlgItem(IDC_LINE)->setFont(SmallBoldFont());
    GetDlgItem(IDOK)->setFont(TextFont());

    // 3.
    m_linkSupport->SetURL(resources::String(resources::IDS_SUPPORT_URL));
    m_linkSupport->SetURLPrefix("");

    // 4. The page is made once per run, just after the first page shows,
    // so the check runs once per run.
    if (!CKVShellHelper::IsInternetAccessible(PylonBaseUrl(m_app))) {
        m_app.m_bInternetAvailable = false;
    }

    // 5.
    setWindowTitle("PageRequirements");
    // The page Continue leads to by default; the incompatible state changes it to IDD_PROGRESS.
    m_nContinuePage = IDD_WINNOW;
    m_bIncompatibleState = false;
    return true;
}

bool CPageRequirements::OnSetActive() {
    // 1.
    if (m_bmpPicture.isNull()) {
        m_bmpPicture = LoadPng(kPicture);
    }

    // 2.
    if (m_app.m_bShowIncompatible) {
        m_linkSupport->hide();
        m_listPrograms->clear();
        m_listPrograms->show();
        m_btnUninstall->show();
        m_linkLiveChat->show();
        m_linkContinueAnyway->show();
    } else {
        m_linkPrograms->hide();
        m_linkSupport->show();
        m_listPrograms->hide();
        m_btnUninstall->hide();
        m_linkLiveChat->hide();
        m_linkContinueAnyway->hide();
    }

    // 3.
    ShowDlgItem(IDC_CLOSE, m_app.m_bDowngrade);
    ShowDlgItem(IDCANCEL, !m_app.m_bDowngrade);
    ShowDlgItem(IDOK, !m_app.m_bDowngrade);

    // 4.
    bool result = true;
    std::string title;
    std::string subtitle;
    std::string body;
    // A downgrade wins over incompatible programs, which win over no internet. With internet and
    // neither of the others, result is false and the texts stay as they were.
    if (m_app.m_bDowngrade) {
        m_staticPicture->setPixmap(m_bmpPicture);
        title = resources::String(IDS_DOWNGRADE_TITLE);
        subtitle = resources::String(IDS_DOWNGRADE_SUBTITLE);
        body = resources::String(IDS_DOWNGRADE_BODY);
        m_app.Metric().RecordDataPoint("Page Requirements Downgrade", body);
    } else if (m_app.m_bShowIncompatible) {
        m_staticPicture->setPixmap(m_bmpPicture);
        m_nContinuePage = IDD_PROGRESS;
        m_bIncompatibleState = true;
        title = resources::String(IDS_INCOMPATIBLE_TITLE);
        subtitle = resources::String(IDS_INCOMPATIBLE_SUBTITLE);
        for (const auto& [name, command] : m_app.m_mapIncompatiblePrograms) {
            m_listPrograms->addItem(QString::fromStdString(name));
            m_app.Metric().RecordDataPoint("Incompatible List", name);
        }
        // The first row is selected so that Uninstall Selected works without a click.
        if (m_listPrograms->count() > 0) {
            m_listPrograms->setCurrentRow(0);
        }
        // Cleared so that the list shows once per search; UninstallSelected sets it again when
        // programs remain.
        m_app.m_bShowIncompatible = false;
    } else if (m_app.m_bInternetAvailable) {
        result = false;
    } else {
        m_staticPicture->setPixmap(m_bmpPicture);
        title = resources::String(IDS_NO_INTERNET_TITLE);
        subtitle = resources::String(IDS_NO_INTERNET_SUBTITLE);
        body = resources::String(IDS_NO_INTERNET_BODY);
        m_app.Metric().RecordDataPoint("Page Requirements No Internet", body);
        // Shown once: "Continue" passes without checking again.
        m_app.m_bInternetAvailable = true;
    }

    // 5.
    if (result) {
        SetDlgItemText(IDC_TITLE, title);
        SetDlgItemText(IDC_SUBTITLE, subtitle);
        SetDlgItemText(IDC_BODY, body);
        SetDlgItemText(IDC_LINE, "");
    }

    // 6. Hidden and shown again, so that the transparent texts repaint.
    for (int id : {IDC_PICTURE, IDC_BODY, IDC_TITLE, IDC_SUBTITLE, IDC_LINE}) {
        ShowDlgItem(id, false);
    }
    // In the incompatible state Cancel and Continue stay hidden, so the page is left through
    // Continue Anyway or an uninstall. m_bIncompatibleState is set only in step 4 and cleared only
    // in OnInitDialog.
    if (m_bIncompatibleState) {
        ShowDlgItem(IDCANCEL, false);
        ShowDlgItem(IDOK, false);
        m_linkPrograms->hide();
    } else {
        for (int id : {IDC_PICTURE, IDC_BODY, IDC_LINE}) {
            ShowDlgItem(id, true);
        }
    }
    ShowDlgItem(IDC_TITLE, true);
    ShowDlgItem(IDC_SUBTITLE, true);

    // 7.
    if (m_app.m_nDemo == 4) {
        SetDlgItemText(IDC_BODY, kDemoBody);
        return true;
    }
    return result;
}

// On hiding, the run-once entry that SetupRunOnce registers under the app title is removed again.
void CPageRequirements::OnShowWindow(bool show, int status) {
    TStackedPage::OnShowWindow(show, status);
    if (!show) {
        // The restart command is only wanted while an uninstaller may
        // restart the computer under the continue popup.
        if (const auto& runOnce = m_app.Services().runOnce) {
            runOnce->Remove(resources::String(resources::IDS_APP_TITLE));
        }
    }
}

void CPageRequirements::OnOK() {
    TStackedDialog* host = Host();
    if (!host) {
        return;
    }
    // With m_bInternetAvailable already set to true, the page shown again returns false from
    // OnSetActive.
    if (m_app.m_nDemo != 4 && !m_bIncompatibleState) {
        // After the no-internet state this passes on to the next page.
        host->ShowPage(IDD_REQUIREMENTS);
        return;
    }
    // Only a Yes answer goes on; any other answer keeps the page.
    if (host->Services().MessageBox(this, resources::String(IDS_INCOMPATIBLE_CONFIRM),
                                    MessageBoxKind::YesNo, MessageBoxIcon::Question) != IDYES) {
        return;
    }
    // The host's page helpers are searched for the page id m_nContinuePage.
    const auto& pages = host->Helpers();
    const bool listed = std::any_of(pages.begin(), pages.end(), [this](const auto& helper) {
        return helper.m_nPageId == m_nContinuePage;
    });
    // An update has no removal page; showing a page the wizard does not hold
    // would leave it blank.
    if (listed) {
        host->ShowPage(m_nContinuePage);
    } else {
        GoToNextPage();
    }
}

void CPageRequirements::OnCancel() {
    if (TStackedDialog* host = Host()) {
        host->EndDialog(0);
    }
}

void CPageRequirements::OnCommand(int id) {
    switch (id) {
    case IDC_CLOSE:
        OnCancel();
        break;
    case IDC_UNINSTALL:
        UninstallSelected();
        break;
    case IDC_CONTINUE_ANYWAY:
        // Continue Anyway acts only in the incompatible state and is ignored otherwise.
        if (m_bIncompatibleState) {
            OnOK();
        }
        break;
    case IDC_LIVE_CHAT:
        if (TStackedDialog* host = Host()) {
            host->Services().OpenUrl(resources::String(resources::IDS_LIVE_CHAT_URL));
        }
        break;
    default:
        TStackedPage::OnCommand(id);
        break;
    }
}

// UninstallSelected calls this before anything else, even when nothing is selected, and ignores
// its result.
bool CPageRequirements::SetupRunOnce() {
    return m_app.SetupRunOnce(true, kSystem, "CPageRequirements::SetupRunOnce");
}

void CPageRequirements::UninstallSelected() {
    constexpr const char* kContext = "CPageRequirements::OnBnClickedUninstallSelected";
    // 1.
    SetupRunOnce();

    // 2.
    const QListWidgetItem* selected = m_listPrograms->currentItem();
    // A missing item or one that is no longer selected ends here, after the run-once entry is
    // already in place.
    if (!m_bIncompatibleState || selected == nullptr || !selected->isSelected()) {
        return;
    }

    // 3.
    const std::string name = selected->text().toStdString();
    const auto entry = m_app.m_mapIncompatiblePrograms.find(name);
    // A name that is absent from the map gives an empty command, which is logged as unavailable.
    const std::string command =
        entry == m_app.m_mapIncompatiblePrograms.end() ? std::string() : entry->second;

    // 4. The command runs as its words, never through a shell; a run that is
    // not root has its privileged helper run the machine's command for the
    // program.
    if (!command.empty() && helper::Required()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "Uninstalling program <%s> with command <%s>", name.c_str(), command.c_str());
        std::string why;
        const auto channel = helper::Acquire(&why);
        const auto process = channel ? channel->StartPackage(helper::PackageKind::Uninstaller, -1,
                                                             {}, {name}, {}, {}, &why)
                                     : std::nullopt;
        if (process) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                       "Successfully launched uninstall command");
            m_helperUninstallers.push_back(*process);
        } else {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Failed to launch uninstall command: %s",
                       why.c_str());
        }
    } else if (!command.empty()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "Uninstalling program <%s> with command <%s>", name.c_str(), command.c_str());
        // The first word is resolved by ResolveProgram and the rest become arguments. error starts
        // as ENOENT, so a missing launcher or an empty command logs that value.
        std::vector<std::string> words = platform::SplitCommandLine(command);
        // Started without a terminal, the package manager must not ask.
        CVInstallHelper::AssumeYesForRemoval(words);
        std::optional<pid_t> pid;
        int error = ENOENT;
        if (const auto& launcher = m_app.Services().launcher; launcher && !words.empty()) {
            const std::filesystem::path program = ResolveProgram(words.front());
            words.erase(words.begin());
            pid = launcher->Start(program, words, &error);
        }
        if (pid) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                       "Successfully launched uninstall command");
            m_uninstallers.push_back(*pid);
        } else {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                       "Failed to launch uninstall command with error <%d>", error);
        }
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "Uninstall command for program <%s> is not available", name.c_str());
    }

    // 5.
    ShowContinuePopup();
    ReapUninstallers();

    // 6.
    m_app.m_mapIncompatiblePrograms.clear();
    m_app.m_bShowIncompatible = false;
    const CAppServices& services = m_app.Services();
    const bool found =
        services.settings && services.folders
            ? CVInstallHelper::FindIncompatiblePrograms(m_app.m_mapIncompatiblePrograms,
                                                        *services.settings, *services.folders)
            : CVInstallHelper::FindIncompatiblePrograms(m_app.m_mapIncompatiblePrograms);
    if (found) {
        m_app.m_bShowIncompatible = true;
        if (TStackedDialog* host = Host()) {
            host->ShowPage(IDD_REQUIREMENTS);
        }
        return;
    }
    GoToNextPage();
}

// exec blocks until the user closes the popup.
void CPageRequirements::ShowContinuePopup() {
    CPopupContinue popup(window());
    popup.exec();
}

void CPageRequirements::GoToNextPage() {
    if (TStackedDialog* host = Host()) {
        host->ShowNextPage();
    }
}

// A helper process is dropped when Poll returns nothing or reports that it has stopped. Without a
// current channel, the helper list is left as it is.
void CPageRequirements::ReapUninstallers() {
    if (const auto channel = helper::Current()) {
        std::erase_if(m_helperUninstallers, [&](uint32_t process) {
            const auto seen = channel->Poll(process);
            return !seen || !seen->running;
        });
    }
    const auto& launcher = m_app.Services().launcher;
    // Without a launcher, the list of launched process ids is left as it is.
    if (!launcher) {
        return;
    }
    std::erase_if(m_uninstallers, [&](pid_t pid) { return !launcher->Poll(pid).running; });
}

} // namespace ui
