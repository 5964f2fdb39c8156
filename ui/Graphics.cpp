/*
 * Loads the program's embedded fonts and PNG pictures, draws a fallback shield icon and decides
 * whether the screen is high-DPI. One process-wide Prefetched record lets PrefetchPictures and
 * RegisterFontsAhead start work on background threads. LoadPng and RegisterFonts take those
 * results under the record's mutex, and do the work on the caller's thread when nothing was
 * prefetched. EndPrefetch must run before the application object ends: it waits for both threads
 * and drops the pictures nobody took. HeaderPicture and PageBackground keep their pixmaps in
 * function statics, so each picture is loaded once.
 */
#include "ui/Graphics.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace ui {

namespace {

// The override set by SetHighDpiOverride; while it is empty, IsHighDpi asks the primary screen.
std::optional<bool> g_highDpi;

// The family names Qt gave the two registered fonts; loaded is true only when both names are
// non-empty.
struct RegisteredFonts {
    QString regular;
    QString bold;
    bool loaded = false;
};

RegisteredFonts& Fonts() {
    static RegisteredFonts fonts;
    return fonts;
}

// For example, id 506 gives ":/png/506.png".
QString PngPath(int id) {
    return QStringLiteral(":/png/%1.png").arg(id);
}

// The picture in the form a pixmap keeps on a 32-bit screen, so that making
// the pixmap takes it as it is: premultiplied alpha, or none at all when
// every pixel is opaque. The resources are PNG files, so the reader is not
// looked for among the image plugins.
QImage DecodePng(int id) {
    QImageReader reader(PngPath(id), "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (!image.hasAlphaChannel()) {
        image.convertTo(QImage::Format_RGB32);
        return image;
    }
    image.convertTo(QImage::Format_ARGB32);
    // Rows are scanned until the first pixel that is not fully opaque, which makes the picture
    // premultiplied.
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (std::any_of(line, line + image.width(),
                        [](QRgb pixel) { return qAlpha(pixel) != 255; })) {
            image.convertTo(QImage::Format_ARGB32_Premultiplied);
            return image;
        }
    }
    // Every pixel is opaque, so the pixels stay as they are and only the format label changes to
    // RGB32.
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

// Pictures decoded ahead on a thread of their own, each taken once, and the
// fonts registered on another.
struct Prefetched {
    // Guards the three fields below; the decoding thread itself never takes it.
    std::mutex mutex;
    // Each future is taken by at most one LoadPng and is then erased from the map.
    std::map<int, std::future<QImage>> pictures;
    // Its destructor waits for the thread.
    std::future<void> decoder;
    std::shared_future<bool> fonts;
};

Prefetched& Prefetch() {
    static Prefetched prefetched;
    return prefetched;
}

bool RegisterFontsNow() {
    RegisteredFonts& fonts = Fonts();
    if (fonts.loaded) {
        return true;
    }
    const int regular = QFontDatabase::addApplicationFont(":/fonts/OpenSans-Regular.ttf");
    const int bold = QFontDatabase::addApplicationFont(":/fonts/OpenSans-Bold.ttf");
    if (regular < 0 || bold < 0) {
        return false;
    }
    fonts.regular = QFontDatabase::applicationFontFamilies(regular).value(0);
    fonts.bold = QFontDatabase::applicationFontFamilies(bold).value(0);
    fonts.loaded = !fonts.regular.isEmpty() && !fonts.bold.isEmpty();
    return fonts.loaded;
}

} // namespace

void PrefetchPictures(const std::vector<int>& ids) {
    Prefetched& prefetch = Prefetch();
    const std::lock_guard<std::mutex> lock(prefetch.mutex);
    // A valid decoder means decoding has already started. EndPrefetch moves the decoder out, which
    // lets a later call start decoding again.
    if (prefetch.decoder.valid()) {
        return;
    }
    // The futures are in the map before the thread starts, so LoadPng can find any id at once and
    // wait on it. If an id is repeated, only its first future is kept; the later decode still
    // runs, but its result has no receiver.
    std::vector<std::promise<QImage>> promises(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        prefetch.pictures.emplace(ids[i], promises[i].get_future());
    }
    prefetch.decoder =
        std::async(std::launch::async, [ids, promises = std::move(promises)]() mutable {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                promises[i].set_value(DecodePng(ids[i]));
            }
        });
}

void RegisterFontsAhead() {
    Prefetched& prefetch = Prefetch();
    const std::lock_guard<std::mutex> lock(prefetch.mutex);
    if (!prefetch.fonts.valid()) {
        // Shared so that RegisterFonts and EndPrefetch can both wait on the result, and read it
        // more than once.
        prefetch.fonts = std::async(std::launch::async, RegisterFontsNow).share();
    }
}

void EndPrefetch() {
    Prefetched& prefetch = Prefetch();
    std::future<void> decoder;
    std::shared_future<bool> fonts;
    {
        // The decoder is moved out under the lock and waited on outside it, so LoadPng callers are
        // not held up. The fonts result is copied, not cleared, so RegisterFonts still sees it
        // afterwards.
        const std::lock_guard<std::mutex> lock(prefetch.mutex);
        decoder = std::move(prefetch.decoder);
        prefetch.pictures.clear();
        fonts = prefetch.fonts;
    }
    if (decoder.valid()) {
        decoder.wait();
    }
    if (fonts.valid()) {
        fonts.wait();
    }
}

bool RegisterFonts() {
    std::shared_future<bool> ahead;
    {
        Prefetched& prefetch = Prefetch();
        const std::lock_guard<std::mutex> lock(prefetch.mutex);
        ahead = prefetch.fonts;
    }
    // With no prefetch, registration runs on this thread. After a success, later calls return
    // early; after a failure, each call tries again.
    return ahead.valid() ? ahead.get() : RegisterFontsNow();
}

QFont MakeFont(const char* face, int points, int dpiY) {
    // The result is not checked; if registration failed, the family names stay empty.
    RegisterFonts();
    const bool boldFace = std::strcmp(face, kFaceBold) == 0;
    const RegisteredFonts& fonts = Fonts();
    QFont font(boldFace ? fonts.bold : fonts.regular);
    // The height of a font of this many points on this screen.
    font.setPixelSize(static_cast<int>(std::lround(points * dpiY / 72.0)));
    font.setWeight(boldFace ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QPixmap LoadPng(int id) {
    std::future<QImage> ahead;
    {
        Prefetched& prefetch = Prefetch();
        const std::lock_guard<std::mutex> lock(prefetch.mutex);
        // Each prefetched picture is taken only once; asking again for the same id decodes it
        // afresh.
        if (const auto found = prefetch.pictures.find(id); found != prefetch.pictures.end()) {
            ahead = std::move(found->second);
            prefetch.pictures.erase(found);
        }
    }
    // The picture is handed over, not copied.
    return QPixmap::fromImage(ahead.valid() ? ahead.get() : DecodePng(id));
}

bool IsHighDpi() {
    if (g_highDpi) {
        return *g_highDpi;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen the answer is false. Exactly 96 dpi gives false; 120 dpi gives true.
    return screen && screen->logicalDotsPerInchX() > 96.0;
}

void SetHighDpiOverride(std::optional<bool> highDpi) {
    g_highDpi = highDpi;
}

QPixmap DrawElevationShield(int side) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    // A shield a little narrower than high, pointed at the bottom.
    const QRectF box(side * 0.1, side * 0.02, side * 0.8, side * 0.96);
    // Maps a point given as fractions of box to pixels, so the outline scales with side.
    const auto at = [&box](double x, double y) {
        return QPointF(box.left() + x * box.width(), box.top() + y * box.height());
    };
    QPainterPath shield;
    shield.moveTo(at(0.5, 0.0));
    shield.cubicTo(at(0.36, 0.09), at(0.18, 0.13), at(0.02, 0.13));
    shield.lineTo(at(0.02, 0.5));
    shield.cubicTo(at(0.02, 0.76), at(0.25, 0.92), at(0.5, 1.0));
    shield.cubicTo(at(0.75, 0.92), at(0.98, 0.76), at(0.98, 0.5));
    shield.lineTo(at(0.98, 0.13));
    shield.cubicTo(at(0.82, 0.13), at(0.64, 0.09), at(0.5, 0.0));
    shield.closeSubpath();

    // Quartered: blue at the top left and bottom right, gold elsewhere.
    const QColor blue(38, 92, 200);
    const QColor gold(244, 196, 48);
    // The quarters meet slightly above the middle of the box.
    const QPointF centre = at(0.5, 0.48);
    painter.save();
    // The clip keeps the four rectangles inside the shield's outline.
    painter.setClipPath(shield);
    painter.fillRect(QRectF(box.topLeft(), centre), blue);
    painter.fillRect(QRectF(QPointF(centre.x(), box.top()), QPointF(box.right(), centre.y())),
                     gold);
    painter.fillRect(QRectF(QPointF(box.left(), centre.y()), QPointF(centre.x(), box.bottom())),
                     gold);
    painter.fillRect(QRectF(centre, box.bottomRight()), blue);
    painter.restore();

    painter.setBrush(Qt::NoBrush);
    // The outline is side/16 pixels wide, never less than 1: a side of 16 gives 1, a side of 48
    // gives 3.
    painter.setPen(QPen(QColor(20, 40, 90), qMax(1.0, side / 16.0)));
    painter.drawPath(shield);
    return pixmap;
}

QIcon ElevationShieldIcon() {
    // Many styles have no such icon, or one without pictures.
    if (const QStyle* style = QApplication::style()) {
        const QIcon icon = style->standardIcon(QStyle::SP_VistaShield);
        // A non-null icon can still have no pictures, so a 16-pixel pixmap is also required.
        if (!icon.isNull() && !icon.pixmap(16).isNull()) {
            return icon;
        }
    }
    QIcon icon;
    // One drawn pixmap for each common size, so the icon has a picture close to any size it is
    // asked for.
    for (const int side : {16, 20, 24, 32, 48}) {
        icon.addPixmap(DrawElevationShield(side));
    }
    return icon;
}

const QPixmap& HeaderPicture(int index) {
    // Any index other than 0 gives the banner. Each static is loaded on the first call that
    // reaches it.
    static const QPixmap welcome = LoadPng(kWelcomePicture);
    if (index == 0) {
        return welcome;
    }
    static const QPixmap banner = LoadPng(kUpdateBanner);
    return banner;
}

const QPixmap& PageBackground(bool highDpi) {
    // Each variant has its own static, so asking for one never loads the other.
    if (highDpi) {
        static const QPixmap large = LoadPng(kBackgroundLarge);
        return large;
    }
    static const QPixmap normal = LoadPng(kBackground);
    return normal;
}

} // namespace ui
