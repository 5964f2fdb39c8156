#include "ui/pages/PageLicense.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "ui/Hyperlink.h"
#include "ui/TransControl.h"
#include "ui/pages/PageWelcome.h"

#include <QLabel>
#include <QTextBrowser>
#include <QUrl>

namespace ui {

CPageLicense::CPageLicense(CInstallOmbraApp& app) : m_app(app) {}

bool CPageLicense::BuildTemplate() {
    AddControl(IDC_TITLE, new QLabel("End User License Agreement"), 40, 100, 595, 34);
    auto* accept = AddControl(
        IDC_ACCEPT_TEXT,
        new QLabel(
            "By clicking \"Agree and Continue\" you are accepting the terms of this license."),
        40, 134, 595, 48);
    accept->setWordWrap(true);
    accept->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_browser = AddControl(IDC_BROWSER, new QTextBrowser, 40, 186, 595, 258);
    // Links in the agreement are not followed inside the browser.
    m_browser->setOpenLinks(false);
    m_browser->setAccessibleName("End User License Agreement");
    MarkFocusWithFrame(m_browser);
    m_browser->setProperty("ombraOwnBackground", true);
    m_linkPrint =
        AddControl(IDC_PRINT_LINK, new CHyperlink("Print the license agreement"), 34, 470, 330, 30);
    auto* agree = AddControl(IDOK, new CTransButton(QString::fromUtf8("Agree and Continue \u00bb")),
                             415, 462, 220, 44);
    SetDefaultButton(agree);
    SetTitleControls(IDC_TITLE);
    return true;
}

bool CPageLicense::OnInitDialog() {
    TStackedPage::OnInitDialog();
    GetDlgItem(IDC_TITLE)->setFont(TitleFont());
    m_browser->setFont(SmallFont());
    m_browser->document()->setDefaultFont(SmallFont());
    setWindowTitle("PageLicense");
    Navigate(AgreementUrl());
    return true;
}

std::string CPageLicense::AgreementUrl() const {
    return "res://" + m_app.m_strInstallAppPath + "/" + std::to_string(kAgreementResource);
}

void CPageLicense::Navigate(const std::string& url) {
    // The agreement is compiled into the running program; its resource
    // number is the last element of the address. The page neither waits
    // for the document nor reacts when it cannot be shown.
    const size_t slash = url.rfind('/');
    // For an address ending in /243 the number is "243", loaded as qrc:/html/243.html; an address
    // with no slash is used whole.
    const std::string number = slash == std::string::npos ? url : url.substr(slash + 1);
    LogMessage(LOG_LEVEL_VERBOSE, "InstallOmbra", "CPageLicense::OnInitDialog", "Navigating to %s",
               url.c_str());
    m_browser->setSource(
        QUrl(QStringLiteral("qrc:/html/%1.html").arg(QString::fromStdString(number))),
        QTextDocument::HtmlResource);
}

bool CPageLicense::OnSetActive() {
    // Repaints the page and the browser's viewport on each activation and puts the focus in the
    // agreement, so it can be scrolled from the keyboard.
    update();
    m_browser->setFocus(Qt::OtherFocusReason);
    m_browser->viewport()->repaint();
    return true;
}

void CPageLicense::OnOK() {
    ContinueAfterWelcome(*this, m_app);
}

void CPageLicense::OnCommand(int id) {
    // Any other command id is ignored, with no base handling.
    if (id == IDC_PRINT_LINK && Host()) {
        Host()->Services().PrintDocument(this, *m_browser->document());
    }
}

} // namespace ui
