#include "ui/Graphics.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <cstring>

namespace ui {

namespace {

std::optional<bool> g_highDpi;

struct RegisteredFonts {
    QString regular;
    QString bold;
    bool loaded = false;
};

RegisteredFonts& Fonts() {
    static RegisteredFonts fonts;
    return fonts;
}

} // namespace

bool RegisterFonts() {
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

QFont MakeFont(const char* face, int points, int dpiY) {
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
    return QPixmap(QStringLiteral(":/png/%1.png").arg(id));
}

bool IsHighDpi() {
    if (g_highDpi) {
        return *g_highDpi;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen && screen->logicalDotsPerInchX() > 96.0;
}

void SetHighDpiOverride(std::optional<bool> highDpi) {
    g_highDpi = highDpi;
}

const CAppGraphics& AppGraphics() {
    static const CAppGraphics graphics = [] {
        CAppGraphics loaded;
        loaded.header[0] = LoadPng(506);
        loaded.header[1] = LoadPng(515);
        for (int i = 0; i < 6; ++i) {
            loaded.banner[i] = LoadPng(508 + i);
        }
        return loaded;
    }();
    return graphics;
}

} // namespace ui
