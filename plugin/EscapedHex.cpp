#include "plugin/EscapedHex.h"

namespace tmrk {
namespace {

constexpr size_t kGroupSize = 4;

// The value of one hexadecimal digit, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number in a group's two-character field; false when it has no digit.
bool ReadField(char first, char second, unsigned char* byte) {
  const bool negative = first == '-';
  const char digits[2] = {first, second};
  int value = 0;
  int count = 0;
  for (size_t i = negative ? 1 : 0; i < 2 && HexValue(digits[i]) >= 0; ++i, ++count) {
    value = value * 16 + HexValue(digits[i]);
  }
  if (count == 0) return false;
  *byte = static_cast<unsigned char>(negative ? -value : value);
  return true;
}

}  // namespace

std::string EncodeEscapedHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * kGroupSize);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += "\\x";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::string DecodeEscapedHex(std::string_view text) {
  if (text.size() % kGroupSize != 0) return {};
  std::string bytes;
  bytes.reserve(text.size() / kGroupSize);
  for (size_t at = 0; at < text.size(); at += kGroupSize) {
    unsigned char byte = 0;
    if (!ReadField(text[at + 2], text[at + 3], &byte)) return {};
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

bool IsEscapedHexText(std::string_view text) {
  if (text.empty() || text.size() % kGroupSize != 0) return false;
  for (size_t at = 0; at < text.size(); at += kGroupSize) {
    if (text[at] != '\\' || text[at + 1] != 'x' || HexValue(text[at + 2]) < 0 || HexValue(text[at + 3]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace tmrk
