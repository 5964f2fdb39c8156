#pragma once

#include "app/InstallOmbraApp.h"
#include "ui/StackedDialog.h"
#include "ui/TransControl.h"

#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include <cstdint>
#include <optional>
#include <string>

class CInstallOmbraApp;
class QLabel;

namespace ui {

class CHyperlink;

// Moves on from the welcome or licence page: to the requirements page, or
// to the error page with the operating-system message when the system is
// too old.
void ContinueAfterWelcome(TStackedPage& page, CInstallOmbraApp& app);

// A problem with a folder, reported with the system's file-error message.
struct CFolderError {
    enum Cause : uint32_t {
        kBadPathName = 161,  // "%1 contains an incorrect path."
        kNameTooLong = 206,  // likewise
        kCannotMake = 82,    // "Access to %1 was denied."
        kDiskFull = 112,     // "Disk full while accessing %1."
        kBadArgument = 0xFF, // "Encountered an improper argument."
    };
    Cause m_cause;
    std::string m_strPath;

    std::string Message() const;
};

// The welcome page: where the product goes, the licence link and "Agree and
// Continue".
class CPageWelcome : public TStackedPage {
public:
    static constexpr uint64_t kRequiredSpace = CInstallOmbraApp::kRequiredSpace;
    // The longest folder, in characters.
    static constexpr size_t kMaxPath = 260;

    enum ControlId : int {
        IDC_TITLE = 1001,
        IDC_SUBTITLE = 1002,
        IDC_PICTURE = 1003,
        IDC_CHOOSE_BUTTON = 1016,
        IDC_FOLDER = 1017,
        IDC_RESET_BUTTON = 1018,
        IDC_CHANGE_LINK = 1019,
        IDC_LICENSE_LINK = 1116,
        IDC_ACCEPT_TEXT = 1118,
    };

    explicit CPageWelcome(CInstallOmbraApp& app);

    void OnOK() override;
    void OnCommand(int id) override;

    bool ValidateInstallFolderText();
    void ChooseInstallFolder();
    void ResetInstallFolder();
    void UpdateResetButton();
    // The chosen folder as it will be used, or the reason it is refused.
    std::string ValidateChosenFolder(const std::string& path) const;
    // Throws CFolderError when the folder's file system has too little room;
    // false when it cannot be asked.
    bool CheckFreeSpace(const std::string& folder, uint64_t required) const;
    // Creates the folder; throws CFolderError when it cannot be written.
    bool EnsureFolderWritable(const std::string& folder) const;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void ReportFolderError(const CFolderError& error);

    CInstallOmbraApp& m_app;
    QPixmap m_bmpReset;
    QPixmap m_bmpChoose;
    CTransButton* m_btnAgree = nullptr;
    CHyperlink* m_linkLicense = nullptr;
    CHyperlink* m_linkChange = nullptr;
    QLineEdit* m_editFolder = nullptr;
    QPushButton* m_btnChoose = nullptr;
    QPushButton* m_btnReset = nullptr;
    QLabel* m_staticPicture = nullptr;
    QLabel* m_staticSubtitle = nullptr;
    QLabel* m_staticAccept = nullptr;
};

} // namespace ui
