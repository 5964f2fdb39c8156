#pragma once

#include "ui/StackedDialog.h"

#include <string>

class CInstallOmbraApp;
class QTextBrowser;

namespace ui {

class CHyperlink;

// The licence page: the agreement, printing it, and "Agree and Continue".
class CPageLicense : public TStackedPage {
public:
    enum ControlId : int {
        IDC_TITLE = 1030,
        IDC_ACCEPT_TEXT = 1031,
        IDC_BROWSER = 1032,
        IDC_PRINT_LINK = 1035,
    };
    static constexpr int kAgreementResource = 243;

    explicit CPageLicense(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnOK() override;
    void OnCommand(int id) override;

    // The address of the agreement inside the running program's own file.
    std::string AgreementUrl() const;
    QTextBrowser* Browser() const { return m_browser; }

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void Navigate(const std::string& url);

    CInstallOmbraApp& m_app;
    QTextBrowser* m_browser = nullptr;
    CHyperlink* m_linkPrint = nullptr;
};

} // namespace ui
