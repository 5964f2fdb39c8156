#include "ui/pages/PageWelcome.h"

#include "app/InstallOmbraApp.h"
#include "helper/HelperClient.h"
#include "log/Log.h"
#include "platform/Drives.h"
#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/pages/PageError.h"

#include <QLabel>
#include <QString>

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ui {

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// The length of a path as the folder limits count it: in characters (UTF-16
// units, as the program counts characters elsewhere), never in UTF-8 bytes,
// so that a folder named in another script has the same room as one in
// ASCII.
size_t PathLength(const std::string& path) {
    return static_cast<size_t>(QString::fromStdString(path).size());
}

// Whether path is folder or lies below it, compared element by element.
bool IsInside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) {
            continue; // the empty element of a trailing separator
        }
        if (p == path.end() || *f != *p) {
            return false;
        }
    }
    return true;
}

} // namespace

void ContinueAfterWelcome(TStackedPage& page, CInstallOmbraApp& app) {
    TStackedDialog* host = page.Host();
    if (!host) {
        return;
    }
    if (app.IsWindowsXPSP3OrLater()) {
        host->ShowPage(IDD_REQUIREMENTS);
        return;
    }
    const unsigned id = app.m_bUpdate ? resources::IDS_REQUIRES_XPSP3_UPDATE
                                      : resources::IDS_REQUIRES_XPSP3_INSTALL;
    if (auto* error = dynamic_cast<CPageError*>(host->GetPage(IDD_ERROR))) {
        error->SetDetail(resources::String(id));
    }
    host->ShowPage(IDD_ERROR);
}

std::string CFolderError::Message() const {
    std::string text;
    switch (m_cause) {
    case kDiskFull:
        text = "Disk full while accessing %1.";
        break;
    case kCannotMake:
        text = "Access to %1 was denied.";
        break;
    case kBadArgument:
        return "Encountered an improper argument.";
    case kBadPathName:
    case kNameTooLong:
        text = "%1 contains an incorrect path.";
        break;
    }
    ReplaceAll(text, "%1", m_strPath);
    return text;
}

CPageWelcome::CPageWelcome(CInstallOmbraApp& app) : m_app(app) {}

bool CPageWelcome::BuildTemplate() {
    auto* title = AddControl(IDC_TITLE,
                             new QLabel("Thank you for choosing Ombra!  We are excited to protect "
                                        "you."),
                             40, 100, 595, 52);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_staticSubtitle = AddControl(IDC_SUBTITLE, new QLabel, 40, 152, 595, 24);
    m_staticPicture = AddControl(IDC_PICTURE, new QLabel, 40, 190, 220, 200);
    m_staticPicture->hide();
    m_staticAccept =
        AddControl(IDC_ACCEPT_TEXT,
                   new QLabel("By clicking \"Agree and Continue\" you accept the terms of our"),
                   290, 220, 345, 50);
    m_staticAccept->setWordWrap(true);
    m_staticAccept->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    m_linkLicense = AddControl(IDC_LICENSE_LINK, new CHyperlink("End User License Agreement"), 284,
                               270, 351, 30);
    m_btnAgree = AddControl(IDOK, new CTransButton(QString::fromUtf8("Agree and Continue \u00bb")),
                            415, 330, 220, 44);
    SetDefaultButton(m_btnAgree);

    // The folder line below the rule.
    m_btnChoose = AddControl(IDC_CHOOSE_BUTTON, new QPushButton, 40, 472, 30, 30);
    m_btnChoose->hide();
    m_linkChange = AddControl(IDC_CHANGE_LINK, new CHyperlink("Change where Ombra is installed"),
                              74, 472, 480, 30);
    m_editFolder = AddControl(IDC_FOLDER, new QLineEdit, 78, 473, 512, 28);
    m_editFolder->setReadOnly(true);
    m_editFolder->setEnabled(false);
    m_editFolder->hide();
    m_btnReset = AddControl(IDC_RESET_BUTTON, new QPushButton, 600, 472, 30, 30);
    m_btnReset->hide();
    for (QPushButton* button : {m_btnChoose, m_btnReset}) {
        button->setFlat(true);
        button->setAutoDefault(false);
        // A flat picture has no frame to show the focus with: a dotted one
        // appears when it has the focus.
        button->setStyleSheet(QString("QPushButton { border: 1px solid transparent; }"
                                      "QPushButton:focus { border: 1px dotted %1; }")
                                  .arg(kFocusColour));
    }
    m_btnChoose->setToolTip("Choose a folder");
    m_btnReset->setToolTip("Use the default folder");
    // The picture buttons are named by what they do, and the folder in use
    // is read out with them and with the link.
    m_btnChoose->setAccessibleName(m_btnChoose->toolTip());
    m_btnReset->setAccessibleName(m_btnReset->toolTip());
    m_editFolder->setAccessibleName("Install folder");
    QObject::connect(m_editFolder, &QLineEdit::textChanged, this, [this](const QString& folder) {
        const QString where = "Ombra will be installed in " + folder;
        for (QWidget* control :
             {static_cast<QWidget*>(m_btnChoose), static_cast<QWidget*>(m_linkChange),
              static_cast<QWidget*>(m_btnReset)}) {
            control->setAccessibleDescription(where);
        }
    });
    SetTitleControls(IDC_TITLE, IDC_SUBTITLE);
    return true;
}

bool CPageWelcome::OnInitDialog() {
    // 1.
    TStackedPage::OnInitDialog();

    // 2.
    m_bmpReset = LoadPng(kResetPicture);
    m_bmpChoose = LoadPng(kChoosePicture);
    m_btnChoose->setIcon(QIcon(m_bmpChoose));
    m_btnChoose->setIconSize(m_bmpChoose.size());
    m_btnReset->setIcon(QIcon(m_bmpReset));
    m_btnReset->setIconSize(m_bmpReset.size());

    // 3.
    m_staticSubtitle->setText(
        QString::fromStdString(resources::String(resources::IDS_WELCOME_SUBTITLE)));
    m_staticPicture->setPixmap(HeaderPicture(0));
    m_staticPicture->setAlignment(Qt::AlignCenter);
    m_staticPicture->show();

    // 4.
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());

    // 5.
    m_editFolder->setText(QString::fromStdString(m_app.m_strInstallPath));
    m_btnChoose->show();

    // 6.
    const bool isDefault = m_app.m_strDefaultInstallPath == m_app.m_strInstallPath;
    m_btnReset->setVisible(!isDefault);
    m_editFolder->setVisible(!isDefault);
    m_linkChange->setVisible(isDefault);

    // 7.
    m_btnChoose->setCursor(Qt::PointingHandCursor);
    m_btnReset->setCursor(Qt::PointingHandCursor);

    // 8.
    SetInitialFocus(m_btnAgree);
    // Tab follows the reading order.
    QWidget* order[] = {m_linkLicense, m_btnAgree,   m_btnChoose,
                        m_linkChange,  m_editFolder, m_btnReset};
    for (size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }

    // 9.
    setWindowTitle("PageWelcome");
    return false;
}

void CPageWelcome::OnOK() {
    if (!ValidateInstallFolderText()) {
        return;
    }
    ContinueAfterWelcome(*this, m_app);
}

void CPageWelcome::OnCommand(int id) {
    switch (id) {
    case IDC_LICENSE_LINK:
        if (ValidateInstallFolderText() && Host()) {
            Host()->ShowPage(IDD_LICENSE);
        }
        break;
    case IDC_CHOOSE_BUTTON:
    case IDC_CHANGE_LINK:
        ChooseInstallFolder();
        break;
    case IDC_RESET_BUTTON:
        ResetInstallFolder();
        break;
    default:
        break;
    }
}

bool CPageWelcome::ValidateInstallFolderText() {
    // 1.
    const std::string text = m_editFolder->text().toStdString();
    try {
        // 2. and 3.
        if (CheckFreeSpace(text, kRequiredSpace) && EnsureFolderWritable(text)) {
            // 4.
            m_app.m_strInstallPath = text;
            return true;
        }
        return false;
    } catch (const CFolderError& error) {
        // 5. An argument the check refuses outright leaves the folder as it is.
        ReportFolderError(error);
        if (error.m_cause != CFolderError::kBadArgument) {
            ResetInstallFolder();
        }
        return false;
    }
}

bool CPageWelcome::CheckFreeSpace(const std::string& folder, uint64_t required) const {
    const auto available = m_app.Services().drives->FreeSpace(
        platform::NearestExisting(fs::path(folder.empty() ? "/" : folder)));
    if (!available) {
        return false;
    }
    if (*available < required) {
        throw CFolderError{CFolderError::kDiskFull, folder};
    }
    return true;
}

bool CPageWelcome::EnsureFolderWritable(const std::string& folder) const {
    if (folder.empty()) {
        return false;
    }
    if (PathLength(folder) > kMaxPath) {
        throw CFolderError{CFolderError::kBadArgument, folder};
    }
    // A folder relative to wherever the program happened to start is no
    // place to install a product.
    if (!fs::path(folder).is_absolute()) {
        throw CFolderError{CFolderError::kBadPathName, folder};
    }
    std::error_code ec;
    if (helper::Required()) {
        // The privileged helper makes the folder when it installs; the user
        // cannot make it, but nothing may stand in its way: the folder, or
        // the nearest part of it that exists, must be a folder.
        if (!fs::is_directory(platform::NearestExisting(fs::path(folder)), ec) ||
            (fs::exists(folder, ec) && !fs::is_directory(folder, ec))) {
            throw CFolderError{CFolderError::kCannotMake, folder};
        }
        return true;
    }
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw CFolderError{CFolderError::kCannotMake, folder};
    }
    return true;
}

void CPageWelcome::ChooseInstallFolder() {
    for (;;) {
        try {
            // 1.
            const std::string current = m_editFolder->text().toStdString();
            const std::string title = resources::String(resources::IDS_CHOOSE_FOLDER_TITLE);

            // 2.
            const auto chosen = Host()->Services().ChooseFolder(this, title, current);
            if (!chosen) {
                return;
            }

            // 3.
            if (*chosen != current) {
                const std::string name = resources::String(resources::IDS_INSTALL_FOLDER_NAME);
                if (PathLength(*chosen) + PathLength(name) + 2 > kMaxPath) {
                    throw CFolderError{CFolderError::kNameTooLong, *chosen};
                }
                const std::string appended = (fs::path(*chosen) / name).string();
                const std::string accepted = ValidateChosenFolder(appended);
                m_editFolder->setText(QString::fromStdString(accepted));
                m_editFolder->setModified(true);
                UpdateResetButton();
            }

            // 4.
            m_linkChange->hide();
            m_editFolder->show();
            m_btnChoose->show();
            return;
        } catch (const CFolderError& error) {
            // 5. The chooser opens again.
            ReportFolderError(error);
        }
    }
}

std::string CPageWelcome::ValidateChosenFolder(const std::string& path) const {
    std::error_code ec;
    fs::path full = fs::absolute(fs::path(path), ec);
    if (ec || full.empty()) {
        throw CFolderError{CFolderError::kBadPathName, path};
    }
    full = full.lexically_normal();
    const std::string shown = full.string();

    // A local, non-removable file system.
    if (m_app.Services().drives->GetDriveType(platform::NearestExisting(full)) !=
        platform::DriveType::Fixed) {
        throw CFolderError{CFolderError::kBadPathName, shown};
    }

    // Not inside the system's program, system or shared-data folders, named
    // directly or through a symbolic link.
    const platform::IFolders& folders = *m_app.Services().folders;
    const fs::path resolved = fs::weakly_canonical(full, ec);
    for (const fs::path& forbidden :
         {folders.ProgramFiles(), folders.SystemFolder(), folders.CommonAppData()}) {
        if (forbidden.empty()) {
            throw CFolderError{CFolderError::kBadPathName, shown};
        }
        const fs::path normal = forbidden.lexically_normal();
        const fs::path real = fs::weakly_canonical(normal, ec);
        if (IsInside(normal, full) || (!resolved.empty() && IsInside(real, resolved))) {
            throw CFolderError{CFolderError::kBadPathName, shown};
        }
    }

    std::string accepted = shown;
    while (accepted.size() > 1 && accepted.back() == '/') {
        accepted.pop_back();
    }
    return accepted;
}

void CPageWelcome::UpdateResetButton() {
    if (m_editFolder->isModified()) {
        m_editFolder->setModified(false);
        if (m_editFolder->text().toStdString() != m_app.m_strDefaultInstallPath) {
            m_btnReset->show();
            return;
        }
    }
    m_btnReset->hide();
}

void CPageWelcome::ResetInstallFolder() {
    m_editFolder->setText(QString::fromStdString(m_app.m_strDefaultInstallPath));
    m_btnReset->hide();
}

void CPageWelcome::ReportFolderError(const CFolderError& error) {
    LogMessage(LOG_LEVEL_ERROR, "InstallOmbra", "CPageWelcome::ValidateInstallFolderText", "%s",
               error.Message().c_str());
    Host()->Services().MessageBox(this, error.Message(), MessageBoxKind::Ok,
                                  MessageBoxIcon::Warning);
}

} // namespace ui
