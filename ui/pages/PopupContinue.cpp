/*
 * Builds small modal dialogs whose controls sit at fixed rectangles and are found again by integer
 * id, and the continue popup on top of them. Place records each control and routes any button's
 * click to SendCommand; OnInitDialog then fills the labels it finds by id.
 */
#include "ui/pages/PopupContinue.h"

#include "log/Log.h"
#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/TransControl.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

namespace ui {

// Null for an id that was never placed.
QWidget* CPopupDialog::GetDlgItem(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// Only the ok and cancel ids close the dialog; any other id is ignored.
void CPopupDialog::SendCommand(int id) {
    if (id == IDOK) {
        accept();
    } else if (id == IDCANCEL) {
        reject();
    }
}

void CPopupDialog::Place(int id, QWidget* control, const QRect& rect) {
    control->setParent(this);
    control->setGeometry(rect);
    control->setProperty("ombraControlId", id);
    m_controls[id] = control;
    // With the dialog as the context, the connection ends when the dialog is destroyed.
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QObject::connect(button, &QAbstractButton::clicked, this, [this, id] { SendCommand(id); });
    }
}

CPopupContinue::CPopupContinue(QWidget* owner) : CPopupDialog(owner) {
    setWindowTitle("Continue");
    setModal(true);
    setFixedSize(420, 190);
    setFont(MakeFont(kFaceRegular, 12, 96));
    auto* ready = AddControl(IDC_READY, new QLabel, 24, 24, 372, 48);
    ready->setWordWrap(true);
    ready->setFont(MakeFont(kFaceBold, 12, 96));
    auto* pickUp = AddControl(IDC_PICK_UP, new QLabel, 24, 74, 372, 28);
    pickUp->setWordWrap(true);
    auto* button = AddControl(IDOK, new CTransButton("Continue"), 276, 124, 120, 40);
    button->setDefault(true);
    // Runs only after both labels are placed, since it looks them up by id; when a text is missing
    // the labels stay empty and only the log shows it.
    OnInitDialog();
}

bool CPopupContinue::OnInitDialog() {
    const auto ready = resources::LoadString(resources::IDS_CONTINUE_READY);
    const auto pickUp = resources::LoadString(resources::IDS_CONTINUE_PICK_UP);
    if (!ready || !pickUp) {
        LogMessage(LOG_LEVEL_ERROR, "InstallOmbra", "CPopupContinue::OnInitDialog",
                   "Could not load the texts of the continue popup.");
        return false;
    }
    static_cast<QLabel*>(GetDlgItem(IDC_READY))->setText(QString::fromStdString(*ready));
    static_cast<QLabel*>(GetDlgItem(IDC_PICK_UP))->setText(QString::fromStdString(*pickUp));
    return true;
}

} // namespace ui
