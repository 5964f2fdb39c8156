#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>

#include <optional>
#include <vector>

namespace ui {

// The two faces the pages use, registered from the program's resources.
constexpr const char* kFaceRegular = "regular";
constexpr const char* kFaceBold = "bold";

// Registers the two fonts of the program for this process; true when both
// were loaded. Calling it again does nothing more. After RegisterFontsAhead
// it waits for that registration and gives its outcome.
bool RegisterFonts();
// Starts registering the fonts on a thread of their own, so that the toolkit
// reads the system's fonts while the run goes on; only the first call starts
// anything. EndPrefetch waits for it.
void RegisterFontsAhead();

// A font of one of the two faces at a size in points, for a screen of
// dpiY logical pixels per inch: the height in pixels is points × dpi / 72,
// rounded, and the weight is that of the face.
QFont MakeFont(const char* face, int points, int dpiY);

// The resource numbers of the pictures the window and the welcome page show.
constexpr int kWindowIcon = 130;
constexpr int kWelcomePicture = 506;
constexpr int kUpdateBanner = 515;
constexpr int kBackground = 568;
constexpr int kBackgroundLarge = 546; // for a high-DPI screen
constexpr int kChoosePicture = 551;
constexpr int kResetPicture = 553;

// The PNG picture with this resource number; a null pixmap when missing.
QPixmap LoadPng(int id);

// Starts decoding these pictures on a thread of their own, in this order,
// so that the first page does not wait for them; LoadPng then takes each
// once from there. A call before EndPrefetch starts nothing more.
void PrefetchPictures(const std::vector<int>& ids);
// Waits for the decoding and drops the pictures not taken; before the
// application object ends, whose image readers the decoding uses.
void EndPrefetch();

// The screen's horizontal logical pixels per inch are above 96. Tests and the
// screenshot tool may decide it instead.
bool IsHighDpi();
void SetHighDpiOverride(std::optional<bool> highDpi);

// The mark on a button whose action asks for administrator rights: the
// style's own shield when it has one, else a shield drawn here.
QIcon ElevationShieldIcon();
// The drawn shield, side pixels square.
QPixmap DrawElevationShield(int side);

// The two header pictures the pages share, the welcome picture (0) and the
// update banner (1), each loaded when first asked for.
const QPixmap& HeaderPicture(int index);
// The pages' background, for a high-DPI screen or not, loaded once for all
// the pages.
const QPixmap& PageBackground(bool highDpi);

} // namespace ui
