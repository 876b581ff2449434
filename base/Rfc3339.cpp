#include "base/Rfc3339.h"

#include <cstdio>
#include <ctime>

namespace tmrk {
namespace {

constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

}  // namespace

bool FormatRfc3339Utc(int64_t seconds, std::string* text) {
  text->clear();
  if (seconds < kFirstSecond || seconds > kLastSecond) return false;
  const time_t value = static_cast<time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&value, &utc) == nullptr) return false;
  char buffer[96];  // sized for any int: the compiler cannot see the fields' ranges
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  *text = buffer;
  return true;
}

}  // namespace tmrk
