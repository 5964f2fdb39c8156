// Draws the program's pictures into PNG files at build time, so that every
// image is ours and can be changed in one place.
//
//   ombra-artwork <output folder> <regular font file> <bold font file>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The palette of the product: a deep night blue, its lighter steel tone, and
// the warm amber of the action buttons.
const QColor kNight(18, 42, 66);
const QColor kSteel(38, 92, 130);
const QColor kMist(236, 241, 246);
const QColor kAmber(240, 146, 36);
const QColor kGreen(46, 160, 92);
const QColor kRed(206, 62, 52);

QString g_family;

QImage NewImage(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The shield of the product in a box of the given size, with a soft shadow
// to its lower right: the product's name means shadow.
QPainterPath ShieldPath(const QRectF& box) {
    const double w = box.width();
    const double h = box.height();
    QPainterPath path;
    path.moveTo(box.left() + w * 0.5, box.top());
    path.cubicTo(box.left() + w * 0.68, box.top() + h * 0.1, box.left() + w * 0.86,
                 box.top() + h * 0.12, box.right(), box.top() + h * 0.12);
    path.cubicTo(box.right(), box.top() + h * 0.55, box.left() + w * 0.85, box.top() + h * 0.82,
                 box.left() + w * 0.5, box.bottom());
    path.cubicTo(box.left() + w * 0.15, box.top() + h * 0.82, box.left(), box.top() + h * 0.55,
                 box.left(), box.top() + h * 0.12);
    path.cubicTo(box.left() + w * 0.14, box.top() + h * 0.12, box.left() + w * 0.32,
                 box.top() + h * 0.1, box.left() + w * 0.5, box.top());
    path.closeSubpath();
    return path;
}

void DrawShield(QPainter& p, const QRectF& box, bool withShadow) {
    p.setRenderHint(QPainter::Antialiasing);
    if (withShadow) {
        p.save();
        p.translate(box.width() * 0.07, box.height() * 0.05);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 45));
        p.drawPath(ShieldPath(box));
        p.restore();
    }
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, kSteel.lighter(125));
    fill.setColorAt(1, kNight);
    p.setPen(QPen(QColor(255, 255, 255, 220), qMax(1.0, box.width() * 0.03)));
    p.setBrush(fill);
    p.drawPath(ShieldPath(box));
    // The left half in shade.
    QPainterPath half;
    half.addRect(QRectF(box.left() - 2, box.top() - 2, box.width() / 2 + 2, box.height() + 4));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawPath(ShieldPath(box.adjusted(box.width() * 0.08, box.height() * 0.08, -box.width() * 0.08,
                                       -box.height() * 0.08))
                   .intersected(half));
}

void DrawCheck(QPainter& p, const QRectF& box, const QColor& colour, double width) {
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(box.left() + box.width() * 0.2, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.74);
    tick.lineTo(box.left() + box.width() * 0.8, box.top() + box.height() * 0.3);
    p.drawPath(tick);
}

// The page background: a calm light field under a night-blue header band,
// with the shield's shadow falling across the lower right corner.
QImage Background(int width, int height) {
    QImage image = NewImage(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = width / 675.0;

    QLinearGradient body(0, 0, 0, height);
    body.setColorAt(0, QColor(250, 252, 254));
    body.setColorAt(1, kMist);
    p.fillRect(image.rect(), body);

    // The large shadow of a shield, barely visible.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(38, 92, 130, 14));
    p.drawPath(ShieldPath(QRectF(width - 260 * s, height - 300 * s, 330 * s, 380 * s)));

    const double band = 80 * s;
    QLinearGradient header(0, 0, width, band);
    header.setColorAt(0, kNight);
    header.setColorAt(1, kSteel);
    p.fillRect(QRectF(0, 0, width, band), header);
    p.fillRect(QRectF(0, band, width, 3 * s), kAmber);

    DrawShield(p, QRectF(28 * s, 14 * s, 44 * s, 52 * s), false);
    QFont font(g_family);
    font.setPixelSize(qRound(30 * s));
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(86 * s, 0, 300 * s, band), Qt::AlignVCenter | Qt::AlignLeft, "Ombra");
    font.setBold(false);
    font.setPixelSize(qRound(15 * s));
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 190));
    p.drawText(QRectF(width - 330 * s, 0, 300 * s, band), Qt::AlignVCenter | Qt::AlignRight,
               "Security Setup");

    // The footer rule above the folder line and the buttons.
    p.fillRect(QRectF(28 * s, height - 72 * s, width - 56 * s, 1 * s), QColor(200, 210, 222));
    return image;
}

// The welcome picture: the shield with a check mark, over a glow.
QImage Welcome(int width, int height) {
    QImage image = NewImage(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient glow(width / 2.0, height / 2.0, width / 2.0);
    glow.setColorAt(0, QColor(240, 146, 36, 70));
    glow.setColorAt(1, QColor(240, 146, 36, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(image.rect());
    const QRectF shield(width * 0.24, height * 0.1, width * 0.52, height * 0.78);
    DrawShield(p, shield, true);
    DrawCheck(p,
              shield.adjusted(shield.width() * 0.18, shield.height() * 0.12, -shield.width() * 0.18,
                              -shield.height() * 0.2),
              Qt::white, width * 0.05);
    return image;
}

// A round badge with a symbol drawn by the caller.
QImage Badge(int size, const QColor& colour, const std::function<void(QPainter&, QRectF)>& mark) {
    QImage image = NewImage(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(size * 0.06, size * 0.06, size * 0.86, size * 0.86);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(circle.translated(size * 0.025, size * 0.03));
    QLinearGradient fill(circle.topLeft(), circle.bottomLeft());
    fill.setColorAt(0, colour.lighter(118));
    fill.setColorAt(1, colour.darker(112));
    p.setBrush(fill);
    p.setPen(QPen(Qt::white, size * 0.03));
    p.drawEllipse(circle);
    mark(p, circle);
    return image;
}

void DrawExclamation(QPainter& p, const QRectF& box) {
    p.setPen(QPen(Qt::white, box.width() * 0.12, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(box.center().x(), box.top() + box.height() * 0.24),
               QPointF(box.center().x(), box.top() + box.height() * 0.58));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(box.center().x(), box.top() + box.height() * 0.76), box.width() * 0.07,
                  box.width() * 0.07);
}

// The caution triangle of the requirements page.
QImage Caution(int size) {
    QImage image = NewImage(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath triangle;
    triangle.moveTo(size * 0.5, size * 0.08);
    triangle.lineTo(size * 0.94, size * 0.88);
    triangle.lineTo(size * 0.06, size * 0.88);
    triangle.closeSubpath();
    p.setPen(QPen(Qt::white, size * 0.03, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kAmber);
    p.drawPath(triangle);
    DrawExclamation(p, QRectF(size * 0.25, size * 0.28, size * 0.5, size * 0.6));
    return image;
}

// Circular arrows: the restart picture.
QImage Restart(int size) {
    return Badge(size, kSteel, [size](QPainter& p, QRectF box) {
        const QRectF ring = box.adjusted(box.width() * 0.25, box.height() * 0.25,
                                         -box.width() * 0.25, -box.height() * 0.25);
        p.setPen(QPen(Qt::white, size * 0.07, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(ring, 100 * 16, 290 * 16);
        QPainterPath head;
        const QPointF tip(ring.center().x() - ring.width() * 0.02, ring.top());
        head.moveTo(tip + QPointF(size * 0.12, 0));
        head.lineTo(tip + QPointF(-size * 0.02, -size * 0.1));
        head.lineTo(tip + QPointF(-size * 0.02, size * 0.1));
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(head);
    });
}

// A small folder symbol for the folder chooser button.
QImage Folder(int size) {
    QImage image = NewImage(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double u = size / 24.0;
    QPainterPath back;
    back.addRoundedRect(QRectF(2 * u, 4 * u, 9 * u, 5 * u), 1.5 * u, 1.5 * u);
    back.addRoundedRect(QRectF(2 * u, 6 * u, 20 * u, 14 * u), 2 * u, 2 * u);
    p.setPen(QPen(kNight, 1.2 * u));
    p.setBrush(kAmber.lighter(115));
    p.drawPath(back.simplified());
    p.setBrush(kAmber);
    p.drawRoundedRect(QRectF(2 * u, 9 * u, 20 * u, 11 * u), 2 * u, 2 * u);
    return image;
}

// A curved arrow back to the start: restores the default folder.
QImage Reset(int size) {
    QImage image = NewImage(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double u = size / 24.0;
    p.setPen(QPen(kSteel, 2.6 * u, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(5 * u, 5 * u, 14 * u, 14 * u), 150 * 16, -250 * 16);
    QPainterPath head;
    head.moveTo(2 * u, 6 * u);
    head.lineTo(9 * u, 6.5 * u);
    head.lineTo(4.5 * u, 12.5 * u);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kSteel);
    p.drawPath(head);
    return image;
}

// A banner: the header band's colours with a line of text.
QImage Banner(int width, int height, const QString& text, const QColor& accent) {
    QImage image = NewImage(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, width, 0);
    fill.setColorAt(0, kNight);
    fill.setColorAt(1, kSteel);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, width, height), height * 0.12, height * 0.12);
    p.fillRect(QRectF(0, height - height * 0.06, width, height * 0.06), accent);
    DrawShield(p, QRectF(height * 0.2, height * 0.16, height * 0.55, height * 0.64), false);
    QFont font(g_family);
    font.setBold(true);
    font.setPixelSize(qRound(height * 0.3));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(height * 0.95, 0, width - height, height), Qt::AlignVCenter | Qt::AlignLeft,
               text);
    return image;
}

bool Save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name;
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "ombra-artwork: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: ombra-artwork <folder> <regular font> <bold font>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i <= 3; ++i) {
        const int id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[i]));
        if (id < 0) {
            std::fprintf(stderr, "ombra-artwork: cannot load font %s\n", argv[i]);
            return 1;
        }
        g_family = QFontDatabase::applicationFontFamilies(id).value(0);
    }

    const auto check = [](QPainter& p, QRectF box) {
        DrawCheck(p,
                  box.adjusted(box.width() * 0.1, box.height() * 0.08, -box.width() * 0.1,
                               -box.height() * 0.1),
                  Qt::white, box.width() * 0.11);
    };
    const auto star = [](QPainter& p, QRectF box) {
        QPainterPath path;
        for (int i = 0; i < 10; ++i) {
            const double radius = (i % 2 == 0 ? 0.34 : 0.15) * box.width();
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(box.center().x() + radius * std::cos(angle),
                                box.center().y() + radius * std::sin(angle));
            i == 0 ? path.moveTo(point) : path.lineTo(point);
        }
        path.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(path);
    };

    bool ok = true;
    ok &= Save(Background(675, 525), folder, "568.png");
    ok &= Save(Background(825, 642), folder, "546.png");
    ok &= Save(Welcome(220, 200), folder, "506.png");
    ok &= Save(Folder(24), folder, "551.png");
    ok &= Save(Reset(24), folder, "553.png");
    ok &= Save(Badge(96, kRed, DrawExclamation), folder, "583.png");
    ok &= Save(Badge(96, kGreen, check), folder, "504.png");
    ok &= Save(Caution(96), folder, "587.png");
    ok &= Save(Restart(96), folder, "503.png");
    ok &= Save(Badge(96, kAmber, star), folder, "1072.png");
    ok &= Save(Banner(600, 110, "A better Ombra is ready", kAmber), folder, "515.png");
    const char* steps[] = {"Preparing",  "Getting files",   "Getting Ombra",
                           "Installing", "New definitions", "First scan"};
    for (int i = 0; i < 6; ++i) {
        ok &= Save(Banner(600, 70, steps[i], i % 2 ? kGreen : kAmber), folder,
                   QString::number(508 + i) + ".png");
    }
    QImage icon = NewImage(64, 64);
    {
        QPainter p(&icon);
        DrawShield(p, QRectF(6, 2, 52, 60), false);
    }
    ok &= Save(icon, folder, "130.png");
    return ok ? 0 : 1;
}
