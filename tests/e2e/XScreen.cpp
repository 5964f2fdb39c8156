/*
 * Reads everything an X server's root window shows into a Qt RGB32 picture, one pixel at a time
 * through Xlib. The display opened by the constructor is shared by every Grab and closed by the
 * destructor; any failure along the way gives a null image.
 */
#include "tests/e2e/XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>

namespace ombra::test {

namespace {

// One colour channel of a pixel as 0..255, whatever the visual's masks are.
int Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    // For a 5-bit mask 0xF800: shift 11, maximum 31, so a full channel of 31 gives 31*255/31 =
    // 255.
    const int shift = std::countr_zero(mask);
    const unsigned long maximum = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / maximum);
}

} // namespace

XScreen::XScreen(const std::string& display) : m_display(::XOpenDisplay(display.c_str())) {}

XScreen::~XScreen() {
    if (m_display != nullptr) {
        ::XCloseDisplay(m_display);
    }
}

QImage XScreen::Grab() const {
    if (m_display == nullptr) {
        return {};
    }
    const Window root = DefaultRootWindow(m_display);
    XWindowAttributes attributes{};
    if (::XGetWindowAttributes(m_display, root, &attributes) == 0) {
        return {};
    }
    // The deleter frees the image on every return path, including the conversion loop's end.
    const std::unique_ptr<XImage, int (*)(XImage*)> image(
        ::XGetImage(m_display, root, 0, 0, static_cast<unsigned>(attributes.width),
                    static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap),
        [](XImage* shot) { return XDestroyImage(shot); });
    if (!image) {
        return {};
    }
    QImage picture(image->width, image->height, QImage::Format_RGB32);
    for (int y = 0; y < image->height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            // Each channel is scaled by the visual's own mask, so the conversion does not depend
            // on the server's pixel layout.
            line[x] = qRgb(Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                           Channel(pixel, image->blue_mask));
        }
    }
    return picture;
}

} // namespace ombra::test
