// The text form of a plugin signature, as -pluginsign hands it over: the
// decoder never reads past the text, gives one byte a group of four or
// nothing at all, and agrees with the encoder on the text form.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "plugin/EscapedHex.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past the text is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string bytes = DecodeEscapedHex(text);
  fuzz::Require(bytes.empty() || bytes.size() * 4 == text.size(), "one byte a group of four");
  if (IsEscapedHexText(text)) {
    fuzz::Require(bytes.size() * 4 == text.size(), "the text form always decodes");
    fuzz::Require(DecodeEscapedHex(EncodeEscapedHex(bytes)) == bytes, "encoding round-trips");
  }
  const std::string encoded = EncodeEscapedHex(text);
  fuzz::Require(IsEscapedHexText(encoded) || text.empty(), "the encoder writes the text form");
  fuzz::Require(DecodeEscapedHex(encoded) == text, "decoding undoes encoding");
  return 0;
}
