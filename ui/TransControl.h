#pragma once

#include "ui/StackedDialog.h"

#include <QAbstractButton>
#include <QBrush>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <type_traits>

namespace ui {

// Draws the face of a skinned push button (the frame, the fill, the button's
// icon if it has one, and the text in the button's own font, right of the
// icon) over whatever was painted before.
void DrawSkinnedButtonFace(QPushButton& button, QPainter& painter);

// A button that shows the parent's background behind it. The snapshot of
// the parent under the button is taken once, at the first paint; moving the
// button or changing the parent's background later does not change it.
template <class TButton>
class CTransControl : public TButton {
public:
    explicit CTransControl(const QString& text = QString(), QWidget* parent = nullptr)
        : TButton(parent) {
        this->setText(text);
        this->setProperty("ombraOwnBackground", true);
        this->setAttribute(Qt::WA_NoSystemBackground);
        this->setAttribute(Qt::WA_Hover);
        this->setCursor(Qt::PointingHandCursor);
    }

    // The brush made from the snapshot; null until the first paint. A
    // non-null brush tells the page's colouring that the control draws its
    // own background.
    const QBrush* QueryBackgroundBrush() const {
        return m_brush.style() == Qt::NoBrush ? nullptr : &m_brush;
    }
    const QPixmap& BackgroundSnapshot() const { return m_background; }

protected:
    void paintEvent(QPaintEvent* event) override {
        EraseBackground();
        {
            QPainter painter(this);
            painter.drawPixmap(0, 0, m_background);
        }
        if constexpr (std::is_base_of_v<QPushButton, TButton>) {
            (void)event;
            QPainter painter(this);
            DrawSkinnedButtonFace(*this, painter);
        } else {
            TButton::paintEvent(event);
        }
    }

private:
    void EraseBackground() {
        if (!m_background.isNull()) {
            return;
        }
        m_background = QPixmap(this->size());
        QWidget* parent = this->parentWidget();
        QPainter painter(&m_background);
        if (parent) {
            // The parent paints its own background, picture included, with
            // its origin moved to this control's corner.
            painter.translate(-this->pos());
            PaintWindowBackground(parent, painter);
        } else {
            painter.fillRect(this->rect(), this->palette().color(QPalette::Window));
        }
        m_brush = QBrush(m_background);
    }

    QPixmap m_background;
    QBrush m_brush;
};

using CTransButton = CTransControl<QPushButton>;

} // namespace ui
