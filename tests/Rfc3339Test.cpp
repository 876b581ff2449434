#include "base/Rfc3339.h"

#include <gtest/gtest.h>

namespace tmrk {
namespace {

TEST(Rfc3339, FormatsUtcWithFourDigitYearsOnly) {
  struct Case {
    int64_t seconds;
    std::string text;  // empty: refused
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1615803753, "2021-03-15T10:22:33Z"},
      {2147483648, "2038-01-19T03:14:08Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219201, ""},
      {253402300800, ""},
      {INT64_MIN, ""},
      {INT64_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string text = "stale";
    EXPECT_EQ(FormatRfc3339Utc(c.seconds, &text), !c.text.empty());
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace tmrk
