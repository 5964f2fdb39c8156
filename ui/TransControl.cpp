/*
 * Paints a skinned push button by hand: a rounded gradient box whose colours follow the button's
 * state, a dotted focus ring, and a label elided to fit. When the button has an icon, the icon and
 * the label are centred together as one group. CTransControl calls this after drawing its
 * background snapshot, so the face lies over it.
 */
#include "ui/TransControl.h"

#include <QFontMetricsF>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionButton>

namespace ui {

void DrawSkinnedButtonFace(QPushButton& button, QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1.5-pixel inset keeps the 1-pixel pen inside the button and on pixel centres.
    const QRectF box = QRectF(button.rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // For example, a 30-pixel button gives a box 27 high, so the radius is 6; a 20-pixel button
    // gives 17/4 = 4.25.
    const double radius = qMin(6.0, box.height() / 4);
    const bool enabled = button.isEnabled();
    const bool down = button.isDown();
    const bool hover = button.underMouse();

    QColor top(246, 162, 62);
    QColor bottom(226, 122, 16);
    // Disabled takes precedence over pressed, and pressed over hover.
    if (!enabled) {
        top = QColor(200, 204, 210);
        bottom = QColor(176, 181, 188);
    } else if (down) {
        // When pressed, both ends come from the darker colour, so the face looks sunk.
        top = bottom.darker(108);
        bottom = bottom.darker(115);
    } else if (hover) {
        top = top.lighter(106);
        bottom = bottom.lighter(106);
    }
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    painter.setPen(QPen(bottom.darker(120), 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, radius, radius);

    if (button.hasFocus()) {
        painter.setPen(QPen(QColor(255, 255, 255, 200), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(3, 3, -3, -3), radius - 1, radius - 1);
    }

    // The label is drawn in the button's own font: the one its page gives it.
    painter.setFont(button.font());
    painter.setPen(enabled ? QColor(Qt::white) : QColor(245, 246, 248));
    QString text = button.text();
    // Removes the mnemonic markers, since drawText would otherwise show them.
    text.remove(QLatin1Char('&'));
    // 8 pixels of padding on each side; the label moves down 1 pixel while the button is pressed.
    const QRectF textBox = box.adjusted(8, 0, -8, 0).translated(0, down ? 1 : 0);
    const QIcon icon = button.icon();
    if (icon.isNull()) {
        painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(text, Qt::ElideRight,
                                                          static_cast<int>(textBox.width())));
        return;
    }

    // The icon stands left of the label, and the two are centred together.
    const QSize iconSize = button.iconSize();
    constexpr double kGap = 6;
    const QFontMetricsF metrics(painter.font());
    // With a 100-pixel text box and a 16-pixel icon, the label gets 100 - 16 - 6 = 78 pixels.
    const QString shown = metrics.elidedText(text, Qt::ElideRight,
                                             qMax(0.0, textBox.width() - iconSize.width() - kGap));
    const double textWidth = shown.isEmpty() ? 0 : metrics.horizontalAdvance(shown);
    // For example, 16 + 6 + 40 = 62, so the group starts 31 pixels left of the centre.
    const double groupWidth = iconSize.width() + (shown.isEmpty() ? 0 : kGap + textWidth);
    const double left = textBox.center().x() - groupWidth / 2;
    const QPixmap pixmap = icon.pixmap(iconSize, painter.device()->devicePixelRatioF(),
                                       enabled ? QIcon::Normal : QIcon::Disabled);
    // Rounding puts the pixmap on whole pixels so that it is not drawn blurred.
    painter.drawPixmap(
        QPointF(qRound(left), qRound(textBox.center().y() - iconSize.height() / 2.0)), pixmap);
    if (!shown.isEmpty()) {
        // The extra pixel keeps rounding from eliding or clipping the last glyph.
        const QRectF label(left + iconSize.width() + kGap, textBox.top(), textWidth + 1,
                           textBox.height());
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
}

} // namespace ui
