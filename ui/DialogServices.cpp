/*
 * Implements the wizard's dialog services with the stock Qt dialogs and the desktop's URL handler.
 * The methods keep no state and do not depend on one another; MessageBox turns the button pressed
 * into the integer codes the pages compare with.
 */
#include "ui/DialogServices.h"

#include "resources/StringTable.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QUrl>

#include <cstdlib>

namespace ui {

int CQtDialogServices::MessageBox(QWidget* owner, const std::string& text, MessageBoxKind kind,
                                  MessageBoxIcon icon) {
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromStdString(resources::String(resources::IDS_APP_TITLE)));
    box.setText(QString::fromStdString(text));
    box.setIcon(icon == MessageBoxIcon::Warning    ? QMessageBox::Warning
                : icon == MessageBoxIcon::Question ? QMessageBox::Question
                                                   : QMessageBox::Information);
    if (kind == MessageBoxKind::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        // Only a press of Yes gives IDYES; any other way the box ends, such as closing it, counts
        // as IDNO.
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    // An Ok box gives IDOK however it was closed.
    box.exec();
    return IDOK;
}

std::optional<std::string> CQtDialogServices::ChooseFolder(QWidget* owner, const std::string& title,
                                                           const std::string& start) {
    const QString folder =
        QFileDialog::getExistingDirectory(owner, QString::fromStdString(title),
                                          QString::fromStdString(start), QFileDialog::ShowDirsOnly);
    // getExistingDirectory reports a cancel as an empty string, so that case becomes nullopt.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder.toStdString();
}

bool CQtDialogServices::OpenUrl(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void CQtDialogServices::PrintDocument(QWidget* owner, QTextDocument& document) {
    QPrinter printer;
    QPrintDialog dialog(&printer, owner);
    if (dialog.exec() == QDialog::Accepted) {
        document.print(&printer);
    }
}

bool CQtDialogServices::IsHighContrast() const {
    // The desktops announce a high-contrast scheme through the GTK theme name.
    const char* theme = std::getenv("GTK_THEME");
    if (!theme) {
        return false;
    }
    // A case-insensitive substring test, so a theme name such as "HighContrastInverse" also
    // counts.
    return QString::fromLocal8Bit(theme).contains(QLatin1String("HighContrast"),
                                                  Qt::CaseInsensitive);
}

} // namespace ui
