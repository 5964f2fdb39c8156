/*
 * Shows one long string-table text in a read-only box with an always-visible scroll bar and a
 * close button, opened with the caret at the top and the focus in the box.
 */
#include "ui/pages/PopupSentryNet.h"

#include "resources/StringTable.h"
#include "ui/Graphics.h"
#include "ui/TransControl.h"

#include <QPlainTextEdit>
#include <QTextCursor>

namespace ui {

CPopupSentryNet::CPopupSentryNet(QWidget* owner) : CPopupDialog(owner) {
    setWindowTitle("SentryNet");
    setModal(true);
    setFixedSize(460, 360);
    setFont(MakeFont(kFaceRegular, 10, 96));
    m_edit = AddControl(IDC_TEXT, new QPlainTextEdit, 16, 16, 428, 272);
    m_edit->setReadOnly(true);
    m_edit->setAccessibleName("About SentryNet");
    MarkFocusWithFrame(m_edit);
    m_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* button = AddControl(IDOK, new CTransButton("Close Window"), 294, 302, 150, 40);
    button->setDefault(true);
    OnInitDialog();
}

bool CPopupSentryNet::OnInitDialog() {
    QString text = QString::fromStdString(resources::String(resources::IDS_SENTRYNET_TEXT));
    // Line ends become single newlines, so the plain-text box shows no stray carriage returns.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_edit->setPlainText(text);
    // No selection; the caret, at the start, in view.
    QTextCursor cursor = m_edit->textCursor();
    cursor.clearSelection();
    m_edit->setTextCursor(cursor);
    m_edit->ensureCursorVisible();
    m_edit->setFocus(Qt::OtherFocusReason);
    // Always false: no text is checked here, so the result carries no failure.
    return false;
}

} // namespace ui
