// The pictures the window and its first page show, and the program's fonts,
// made ready on threads of their own while the run starts.
#include "tests/ui/UiFixture.h"
#include "ui/Graphics.h"
#include "ui/QtAppShell.h"

#include <QFontInfo>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace ombra::test {
namespace {

// The picture as decoded on the spot, in the form a pixmap keeps it.
QImage DecodedHere(int id) {
    return QPixmap(QStringLiteral(":/png/%1.png").arg(id)).toImage();
}

TEST(PicturesSpeedTest, PrefetchedPicturesAreTheSamePicturesEachTakenOnce) {
    TestApplication();
    constexpr int kMissing = 9999;
    const std::vector<int> ids{ui::kWindowIcon, ui::kBackground, ui::kWelcomePicture,
                               ui::kChoosePicture, kMissing};
    ui::PrefetchPictures(ids);
    // A second call while the first is at work starts nothing more.
    ui::PrefetchPictures({ui::kUpdateBanner});

    // Taken in another order than decoded: each id gets its own picture.
    for (const int id :
         {ui::kWelcomePicture, ui::kChoosePicture, ui::kBackground, ui::kWindowIcon}) {
        SCOPED_TRACE(id);
        const QImage expected = DecodedHere(id);
        ASSERT_FALSE(expected.isNull());
        EXPECT_EQ(ui::LoadPng(id).toImage(), expected);
        // The second time it is decoded on the spot, and is still the same.
        EXPECT_EQ(ui::LoadPng(id).toImage(), expected);
    }
    EXPECT_TRUE(ui::LoadPng(kMissing).isNull());
    EXPECT_EQ(ui::LoadPng(ui::kUpdateBanner).toImage(), DecodedHere(ui::kUpdateBanner));
}

// The shell starts registering the fonts with its application; loading them
// waits for that registration.
TEST(FontsSpeedTest, FontsRegisteredAheadAreTheProgramsOwn) {
    static int argc = 1;
    static char name[] = "InstallOmbra";
    static char* argv[] = {name, nullptr};
    ui::CQtAppShell shell(argc, argv);
    ASSERT_TRUE(shell.Initialise());
    ASSERT_TRUE(shell.LoadFonts());
    for (const char* face : {ui::kFaceRegular, ui::kFaceBold}) {
        SCOPED_TRACE(face);
        const QFont font = ui::MakeFont(face, 10, 96);
        EXPECT_EQ(font.family(), QStringLiteral("Open Sans"));
        EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("Open Sans"));
    }
}

} // namespace
} // namespace ombra::test
