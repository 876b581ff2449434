// The two texts a text-file signature carries beside the content. UTF-16
// because the stored bytes are UTF-16LE and the limits count UTF-16 units.
#pragma once

#include <string>

namespace tmrk {

struct SignatureExtras {
  std::u16string comment;
  std::u16string timeText;  // month/day/year/hour/minute/second/ then the time-source label
};

}  // namespace tmrk
