// Seconds since 1970 as an RFC 3339 date and time in UTC,
// "YYYY-MM-DDTHH:MM:SSZ": the form machine-readable reports give times in.
#pragma once

#include <cstdint>
#include <string>

namespace tmrk {

// Years 0000 to 9999 only, as the form has four digits for the year; false,
// text empty, outside them.
[[nodiscard]] bool FormatRfc3339Utc(int64_t seconds, std::string* text);

}  // namespace tmrk
