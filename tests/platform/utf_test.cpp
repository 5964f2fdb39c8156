#include "platform/Utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsEveryPlane) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    const std::u16string units = platform::Utf8ToUtf16(text);
    EXPECT_EQ(units, u"a\u00E9\u20AC\U0001F600z");
    EXPECT_EQ(platform::Utf16ToUtf8(units), text);
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(platform::Utf8ToUtf16("a\xFF"
                                    "b"),
              u"a\uFFFDb");
    // A lone high or low surrogate in UTF-16 cannot be written as UTF-8.
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(u"x") + char16_t(0xD800) + u"y"),
              "x\xEF\xBF\xBDy");
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

} // namespace
