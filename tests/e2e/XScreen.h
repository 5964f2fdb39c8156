#pragma once

// The screen of an X server as a picture, read through Xlib. Kept apart from
// the tests so that Xlib's macros never meet Qt's or GoogleTest's names.

#include <QImage>

#include <string>

struct _XDisplay;

namespace ombra::test {

class XScreen {
public:
    // display: the server's name, e.g. ":5".
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool Valid() const { return m_display != nullptr; }
    // Everything the root window shows; a null image when it cannot be read.
    QImage Grab() const;

private:
    _XDisplay* m_display = nullptr;
};

} // namespace ombra::test
