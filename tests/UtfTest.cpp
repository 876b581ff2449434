#include "base/Utf.h"

#include <gtest/gtest.h>

namespace tmrk {
namespace {

TEST(Utf, RoundTripsWellFormedText) {
  const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 smile",
                                 std::string("nul\0inside", 10)};
  for (const std::string& s : samples) {
    std::u16string wide;
    ASSERT_TRUE(Utf8ToUtf16(s, &wide)) << s;
    std::string back;
    ASSERT_TRUE(Utf16ToUtf8(wide, &back));
    EXPECT_EQ(back, s);
    EXPECT_EQ(Utf16Length(s), wide.size());
  }
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", &wide));
  EXPECT_EQ(wide, (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf, RejectsIllFormedInput) {
  const std::string badUtf8[] = {
      "\xC0\xAF",          // overlong slash
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xC3",              // cut short
      "\x80",              // lone continuation byte
      "\xFE",
  };
  for (const std::string& s : badUtf8) {
    std::u16string wide = u"stale";
    EXPECT_FALSE(Utf8ToUtf16(s, &wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(IsValidUtf8(s));
  }
  const std::u16string badUtf16[] = {{0xD800}, {0xDC00, u'a'}, {u'a', 0xD83D, u'b'}};
  for (const std::u16string& s : badUtf16) {
    std::string narrow = "stale";
    EXPECT_FALSE(Utf16ToUtf8(s, &narrow));
    EXPECT_TRUE(narrow.empty());
  }
}

}  // namespace
}  // namespace tmrk
