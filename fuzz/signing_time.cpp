// The time text of a signature's extras, as UTF-16LE units. A time that
// parses and has a date text must come back the same when it is written
// and read again.
#include <cstdint>
#include <string>

#include "crypto/DetachedSignature.h"
#include "crypto/SignatureReader.h"
#include "fuzz/FuzzSupport.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  std::u16string label;
  int64_t time = INT64_MIN;
  ParseSigningTime(text, &label, &time);
  if (time == INT64_MIN) return 0;

  std::u16string written;
  FormatSigningTime(time, label, &written);
  if (written == label) return 0;  // outside the years a date text covers
  std::u16string labelAgain;
  int64_t timeAgain = INT64_MIN;
  ParseSigningTime(written, &labelAgain, &timeAgain);
  fuzz::Require(timeAgain == time, "a written time reads back the same");
  fuzz::Require(labelAgain == label, "a written label reads back the same");
  return 0;
}
