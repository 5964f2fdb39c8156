#pragma once

#include "ui/pages/PopupContinue.h"

class QPlainTextEdit;

namespace ui {

// Explains the sample-sharing network; shown from the finish page.
class CPopupSentryNet : public CPopupDialog {
public:
    enum ControlId : int { IDC_TEXT = 1091 };

    explicit CPopupSentryNet(QWidget* owner = nullptr);
    bool OnInitDialog();

    QPlainTextEdit* Text() const { return m_edit; }

private:
    QPlainTextEdit* m_edit = nullptr;
};

} // namespace ui
