#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

#include <string>

namespace ui {

// A text link drawn transparently over the page in the program's colours.
// A click or Space sends the link's command to its page; a link with an
// address also opens it.
class CHyperlink : public QWidget {
public:
    explicit CHyperlink(const QString& text = QString(), QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);

    // The address opened on a click; empty for links that only command.
    void SetURL(const std::string& url) { m_strURL = url; }
    const std::string& URL() const { return m_strURL; }
    // Text placed before the address when it is opened.
    void SetURLPrefix(const std::string& prefix) { m_strURLPrefix = prefix; }

    void SetAlwaysUnderline(bool underline) { m_bAlwaysUnderline = underline; }
    void SetMultiline(bool multiline) { m_bMultiline = multiline; }
    void SetAlignment(Qt::Alignment alignment) { m_alignment = alignment; }
    // Size the control to its text: at the first draw, and on request.
    void SizeToContent(bool centreHorizontally = false, bool centreVertically = false);

    bool IsHot() const { return m_bHot; }
    bool IsVisited() const { return m_bVisited; }
    // The colour and font the link draws with now.
    QColor CurrentColour() const;
    QFont CurrentFont();

    // The colours of every link.
    static QColor NormalColour() { return QColor(0, 0, 204); }
    static QColor HotColour() { return QColor(0, 64, 255); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    friend class CHyperlinkAccessible;

    void FirstDraw();
    void Activate();

    QString m_text;
    std::string m_strURL;
    std::string m_strURLPrefix;
    QFont m_fontLink;
    QFont m_fontHover;
    bool m_bFirstDrawDone = false;
    bool m_bLinkFontCreated = false;
    bool m_bHoverFontCreated = false;
    bool m_bFontFromParent = true;
    bool m_bAlwaysUnderline = false;
    bool m_bMultiline = false;
    bool m_bHot = false;
    bool m_bVisited = false;
    bool m_bPressed = false;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    QColor m_colourVisited;
};

} // namespace ui
