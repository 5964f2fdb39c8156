#pragma once

#include "ui/StackedDialog.h"

#include <QPixmap>

#include <string>

class CInstallOmbraApp;
class QLabel;
class QPlainTextEdit;

namespace ui {

class CHyperlink;

// The error page: other pages fill in what went wrong and show it; "Close"
// goes on to the restart page, the finish page or the end of the wizard.
class CPageError : public TStackedPage {
public:
    enum ControlId : int {
        IDC_SUBTITLE = 1119,
        IDC_TITLE = 1120,
        IDC_UNUSED = 1121,
        IDC_SUPPORT_LINK = 1122,
        IDC_PICTURE = 1123,
        IDC_DETAIL = 1124,
    };
    // The picture the page shows for a problem.
    static constexpr int kErrorPicture = 583;
    static constexpr const char* kEmptyDetail = "This is the error message display area.";

    explicit CPageError(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnOK() override;
    void OnCancel() override;

    void CloseErrorPage();

    // What other pages set before they show this page.
    void SetDetail(const std::string& text);
    std::string Detail() const;
    void SetTitle(const std::string& text) { SetDlgItemText(IDC_TITLE, text); }
    void SetSubtitle(const std::string& text) { SetDlgItemText(IDC_SUBTITLE, text); }
    void SetPicture(const QPixmap& picture);
    void ShowSupportLink(bool show) { ShowDlgItem(IDC_SUPPORT_LINK, show); }

    QPlainTextEdit* m_editDetail = nullptr;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    CInstallOmbraApp& m_app;
    QLabel* m_staticPicture = nullptr;
    QPixmap m_bmpError;
    CHyperlink* m_linkSupport = nullptr;
};

} // namespace ui
