#include "textsig/Base64.h"

#include <array>
#include <cstdint>

namespace tmrk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPad = 0xFE;
constexpr uint8_t kLineEnd = 0xFD;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotBase64;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table['='] = kPad;
  table['\r'] = kLineEnd;
  table['\n'] = kLineEnd;
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64EncodeLines(std::string_view bytes) {
  std::string text;
  const size_t chars = (bytes.size() + 2) / 3 * 4;
  text.reserve(chars + (chars + kBase64LineLength - 1) / kBase64LineLength * 2);
  size_t lineFill = 0;
  auto put = [&](char c) {
    text.push_back(c);
    if (++lineFill == kBase64LineLength) {
      text.append("\r\n");
      lineFill = 0;
    }
  };
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    const uint32_t b0 = static_cast<uint8_t>(bytes[i]);
    const uint32_t b1 = left > 1 ? static_cast<uint8_t>(bytes[i + 1]) : 0;
    const uint32_t b2 = left > 2 ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    put(left > 2 ? kAlphabet[group & 63] : '=');
  }
  if (lineFill != 0) text.append("\r\n");
  return text;
}

void AppendPrefixedLines(std::string_view lines, std::string_view prefix, std::string* out) {
  for (size_t start = 0; start < lines.size();) {
    const size_t end = lines.find("\r\n", start);
    const size_t next = end == std::string_view::npos ? lines.size() : end + 2;
    out->append(prefix);
    out->append(lines.substr(start, next - start));
    start = next;
  }
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int filled = 0;  // characters of the current group, padding included
  int pads = 0;
  bool ended = false;  // a padded group was the last one
  for (const char c : text) {
    const uint8_t value = kDecode[static_cast<uint8_t>(c)];
    if (value == kLineEnd) continue;
    if (value == kNotBase64 || ended) return false;
    if (value == kPad) {
      // "=" only completes the third or fourth place of the last group.
      if (filled < 2) return false;
      ++pads;
    } else {
      if (pads > 0) return false;  // data after padding
      group |= static_cast<uint32_t>(value) << (18 - 6 * filled);
    }
    if (++filled < 4) continue;
    out.push_back(static_cast<char>(group >> 16));
    if (pads < 2) out.push_back(static_cast<char>(group >> 8));
    if (pads < 1) out.push_back(static_cast<char>(group));
    // Bits that no output byte carries must be zero.
    if ((pads == 1 && (group & 0xFF) != 0) || (pads == 2 && (group & 0xFFFF) != 0)) return false;
    ended = pads > 0;
    group = 0;
    filled = 0;
  }
  if (filled != 0) return false;
  *bytes = std::move(out);
  return true;
}

}  // namespace tmrk
