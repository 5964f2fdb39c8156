/*
 * Builds the error page and decides where closing it leads. Other pages fill in the title,
 * subtitle, detail text, picture and support link through the setters before they show it.
 * OnSetActive puts placeholder text into an empty detail box. Close, Enter and cancel all go
 * through CloseErrorPage, which picks the next step from the app's state. It shows the restart
 * page when a restart reason is set, the finish page when the product is installed, and otherwise
 * ends the dialog with 0.
 */
#include "ui/pages/PageError.h"

#include "app/InstallOmbraApp.h"
#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/Hyperlink.h"
#include "ui/InstallOmbraDlg.h"
#include "ui/TransControl.h"

#include <QLabel>
#include <QPlainTextEdit>

namespace ui {

CPageError::CPageError(CInstallOmbraApp& app) : m_app(app) {}

bool CPageError::BuildTemplate() {
    auto* title = AddControl(IDC_TITLE, new QLabel("We're sorry, but there is a problem..."), 40,
                             100, 595, 34);
    title->setWordWrap(true);
    auto* subtitle = AddControl(
        IDC_SUBTITLE, new QLabel("There was a problem that prevented Ombra Setup from continuing:"),
        40, 136, 595, 44);
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The label gets the error bitmap in OnInitDialog; SetPicture can replace it later.
    m_staticPicture = AddControl(IDC_PICTURE, new QLabel, 40, 190, 100, 100);
    m_staticPicture->setAlignment(Qt::AlignCenter);
    m_editDetail = AddControl(IDC_DETAIL, new QPlainTextEdit, 156, 190, 479, 220);
    m_editDetail->setReadOnly(true);
    m_editDetail->setAccessibleName("Details of the problem");
    MarkFocusWithFrame(m_editDetail);
    m_editDetail->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_editDetail->setProperty("ombraOwnBackground", true);
    // A hidden 10 by 10 label that keeps the IDC_UNUSED id present in the page.
    auto* unused = AddControl(IDC_UNUSED, new QLabel, 156, 420, 10, 10);
    unused->hide();
    m_linkSupport =
        AddControl(IDC_SUPPORT_LINK, new CHyperlink("Technical Support"), 34, 470, 300, 30);
    auto* close = AddControl(IDOK, new CTransButton("Close"), 495, 462, 140, 44);
    SetDefaultButton(close);
    SetTitleControls(IDC_TITLE, IDC_SUBTITLE);
    return true;
}

bool CPageError::OnInitDialog() {
    TStackedPage::OnInitDialog();
    m_bmpError = LoadPng(kErrorPicture);
    m_staticPicture->setPixmap(m_bmpError);
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());
    GetDlgItem(IDOK)->setFont(TextFont());
    m_linkSupport->SetURL(resources::String(resources::IDS_SUPPORT_URL));
    m_linkSupport->SetURLPrefix("");
    setWindowTitle("PageError");
    return true;
}

bool CPageError::OnSetActive() {
    // Only an empty box gets the placeholder, so a detail set before activation stays as it is.
    if (m_editDetail->toPlainText().isEmpty()) {
        m_editDetail->setPlainText(kEmptyDetail);
    }
    return true;
}

void CPageError::OnOK() {
    CloseErrorPage();
}

void CPageError::OnCancel() {
    CloseErrorPage();
}

void CPageError::CloseErrorPage() {
    TStackedDialog* host = Host();
    if (!host) {
        return;
    }
    // A pending restart comes before an installed product: with both set, the restart page is
    // shown.
    if (m_app.m_nRestartReason != 0) {
        host->ShowPage(IDD_RESTART);
    } else if (m_app.m_bProductInstalled) {
        host->ShowPage(IDD_FINISH);
    } else {
        host->EndDialog(0);
    }
}

void CPageError::SetDetail(const std::string& text) {
    // The texts end their lines with CR LF; the edit wants plain line feeds.
    QString value = QString::fromStdString(text);
    // For example "a\r\nb" becomes "a\nb"; a lone CR is left unchanged.
    value.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_editDetail->setPlainText(value);
}

std::string CPageError::Detail() const {
    return m_editDetail->toPlainText().toStdString();
}

void CPageError::SetPicture(const QPixmap& picture) {
    m_staticPicture->setPixmap(picture);
}

} // namespace ui
