#include "ui/Hyperlink.h"

#include "ui/StackedDialog.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <cmath>

namespace ui {

namespace {

// The space around the text of a link sized to its content.
constexpr int kMargin = 6;

} // namespace

// What assistive technology sees of a link: a link named by its text (or
// the name the page gave it) that can be activated, as a click activates it.
class CHyperlinkAccessible : public QAccessibleWidget {
public:
    explicit CHyperlinkAccessible(CHyperlink* link) : QAccessibleWidget(link, QAccessible::Link) {}

    QString text(QAccessible::Text kind) const override {
        const CHyperlink& link = *static_cast<CHyperlink*>(widget());
        if (kind == QAccessible::Name && link.accessibleName().isEmpty()) {
            return QString(link.text()).remove(QLatin1Char('&'));
        }
        if (kind == QAccessible::Value && !link.URL().empty()) {
            return QString::fromStdString(link.URL());
        }
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = true;
        state.traversed = static_cast<CHyperlink*>(widget())->IsVisited();
        return state;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action == pressAction()) {
            auto* link = static_cast<CHyperlink*>(widget());
            if (link->isEnabled() && link->isVisible()) {
                link->Activate();
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

namespace {

QAccessibleInterface* HyperlinkAccessible(const QString& /*className*/, QObject* object) {
    auto* link = dynamic_cast<CHyperlink*>(object);
    return link ? new CHyperlinkAccessible(link) : nullptr;
}

} // namespace

CHyperlink::CHyperlink(const QString& text, QWidget* parent)
    : QWidget(parent), m_text(text),
      // The visited colour is the desktop's light edge colour, as it was
      // when the link was made.
      m_colourVisited(QApplication::palette().color(QPalette::Midlight)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    static const bool registered = [] {
        QAccessible::installFactory(HyperlinkAccessible);
        return true;
    }();
    (void)registered;
}

void CHyperlink::setText(const QString& text) {
    m_text = text;
    update();
    if (QAccessible::isActive() && accessibleName().isEmpty()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void CHyperlink::FirstDraw() {
    if (m_bFirstDrawDone) {
        return;
    }
    if (m_bFontFromParent && parentWidget()) {
        const QFont parentFont = parentWidget()->font();
        m_fontLink = QFont(parentFont.family());
        if (parentFont.pixelSize() > 0) {
            m_fontLink.setPixelSize(parentFont.pixelSize());
        } else {
            m_fontLink.setPointSizeF(parentFont.pointSizeF());
        }
        m_fontLink.setItalic(parentFont.italic());
        m_fontLink.setWeight(parentFont.weight() > QFont::Normal ? QFont::Bold : QFont::Normal);
    } else {
        m_fontLink = font();
    }
    m_bLinkFontCreated = true;
    m_bFirstDrawDone = true;
    SizeToContent();
}

QFont CHyperlink::CurrentFont() {
    FirstDraw();
    if (m_bAlwaysUnderline || m_bHot) {
        if (!m_bHoverFontCreated) {
            m_fontHover = m_fontLink;
            m_fontHover.setUnderline(true);
            m_bHoverFontCreated = true;
        }
        return m_fontHover;
    }
    return m_fontLink;
}

QColor CHyperlink::CurrentColour() const {
    if (m_bHot) {
        return HotColour();
    }
    return m_bVisited ? m_colourVisited : NormalColour();
}

void CHyperlink::SizeToContent(bool centreHorizontally, bool centreVertically) {
    if (!m_bLinkFontCreated) {
        return; // the first draw sizes the link
    }
    const QFontMetricsF metrics(m_fontLink, this);
    const QRect old = geometry();
    // Whole pixels, with one to spare so that rounding never elides the text.
    const int width =
        static_cast<int>(std::ceil(metrics.horizontalAdvance(m_text))) + 1 + 2 * kMargin;
    const int height = static_cast<int>(std::ceil(metrics.height())) + 2 * kMargin;
    QRect rect(old.topLeft(), QSize(width, height));
    if (centreHorizontally) {
        rect.moveLeft(old.left() + (old.width() - width) / 2);
    }
    if (centreVertically) {
        rect.moveTop(old.top() + (old.height() - height) / 2);
    }
    if (m_bMultiline) {
        return; // a multi-line link keeps the box it was given
    }
    setGeometry(rect);
}

void CHyperlink::paintEvent(QPaintEvent* event) {
    (void)event;
    const QFont current = CurrentFont();
    QPainter painter(this);
    painter.setFont(current);
    painter.setPen(CurrentColour());
    const QRect box = rect().adjusted(kMargin, 0, -kMargin, 0);
    if (m_bMultiline) {
        painter.drawText(box, static_cast<int>(m_alignment) | Qt::AlignVCenter | Qt::TextWordWrap,
                         m_text);
    } else {
        const QString shown = painter.fontMetrics().elidedText(m_text, Qt::ElideRight, box.width());
        painter.drawText(box, static_cast<int>(m_alignment) | Qt::AlignVCenter | Qt::TextSingleLine,
                         shown);
    }
    if (hasFocus()) {
        painter.setPen(QPen(CurrentColour(), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

void CHyperlink::enterEvent(QEnterEvent* event) {
    m_bHot = true;
    update();
    QWidget::enterEvent(event);
}

void CHyperlink::leaveEvent(QEvent* event) {
    m_bHot = false;
    update();
    QWidget::leaveEvent(event);
}

void CHyperlink::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bPressed = true;
        setFocus(Qt::MouseFocusReason);
        return;
    }
    QWidget::mousePressEvent(event);
}

void CHyperlink::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_bPressed) {
        m_bPressed = false;
        if (rect().contains(event->position().toPoint())) {
            Activate();
        }
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void CHyperlink::keyPressEvent(QKeyEvent* event) {
    // Space acts exactly like a click: the address opens, the link turns
    // visited and the page gets the link's command. A held key activates
    // once, as a held mouse button does.
    if (event->key() == Qt::Key_Space) {
        if (!event->isAutoRepeat()) {
            Activate();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void CHyperlink::keyReleaseEvent(QKeyEvent* event) {
    // The release of Space belongs to the press that activated the link.
    if (event->key() == Qt::Key_Space) {
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void CHyperlink::Activate() {
    if (!m_strURL.empty()) {
        if (auto* host = dynamic_cast<TStackedDialog*>(window())) {
            host->Services().OpenUrl(m_strURLPrefix + m_strURL);
        }
        m_bVisited = true;
        update();
    }
    SendCommandToParent(this, property("ombraControlId").toInt());
}

} // namespace ui
