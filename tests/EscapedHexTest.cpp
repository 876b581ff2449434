#include <gtest/gtest.h>

#include "plugin/EscapedHex.h"

namespace tmrk {
namespace {

TEST(EscapedHex, DecodesTheTextFormAndRefusesWhatNoEncoderWrote) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"\\x1f\\xA0", "\x1f\xa0"},
      {"\\x00", std::string(1, '\0')},
      {"zz1f", "\x1f"},  // the first two characters are not looked at
      {"\\x-1", "\xff"},  // a minus sign negates
      {"\\x-f\\x7f", "\xf1\x7f"},
      {"\\x1z", "\x01"},  // the digits as far as they go
      // Left open by the format; refused, so no caller takes them for bytes.
      {"\\x1", ""},
      {"\\x1f\\x", ""},
      {"\\x1f\\x2", ""},
      {"\\xzz", ""},
      {"\\x1f\\x-z", ""},
      {"\\x- ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeEscapedHex(c.text), c.bytes);
  }
}

TEST(EscapedHex, EncodesEveryByteAndDecodesItBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = EncodeEscapedHex(all);
  ASSERT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.substr(0, 8), "\\x00\\x01");
  EXPECT_EQ(text.substr(text.size() - 8), "\\xfe\\xff");
  EXPECT_EQ(DecodeEscapedHex(text), all);
  EXPECT_EQ(EncodeEscapedHex(DecodeEscapedHex("\\xFF")), "\\xff");
}

TEST(EscapedHex, OnlyBackslashXGroupsAreTheTextForm) {
  for (const char* good : {"\\x00", "\\xaB\\xff"}) EXPECT_TRUE(IsEscapedHexText(good)) << good;
  for (const char* bad : {"", "zz1f", "\\x0", "\\x0g", "\\x00\"", "\\x00\\n\\x00", "\\X00"}) {
    EXPECT_FALSE(IsEscapedHexText(bad)) << bad;
  }
}

}  // namespace
}  // namespace tmrk
