#pragma once

#include "ui/StackedDialog.h"

#include <QDialog>

#include <map>

class QLabel;
class QPushButton;

namespace ui {

// A small modal dialog of the wizard with controls by id.
class CPopupDialog : public QDialog, public ICommandTarget {
public:
    using QDialog::QDialog;
    QWidget* GetDlgItem(int id) const;
    void SendCommand(int id) override;

protected:
    template <class T>
    T* AddControl(int id, T* control, int x, int y, int width, int height) {
        Place(id, control, QRect(x, y, width, height));
        return control;
    }
    void Place(int id, QWidget* control, const QRect& rect);

private:
    std::map<int, QWidget*> m_controls;
};

// Shown after an uninstaller was started: the setup goes on when the user
// comes back.
class CPopupContinue : public CPopupDialog {
public:
    enum ControlId : int { IDC_READY = 1168, IDC_PICK_UP = 1169 };

    explicit CPopupContinue(QWidget* owner = nullptr);
    // Loads the texts; false when one is missing.
    bool OnInitDialog();
};

} // namespace ui
