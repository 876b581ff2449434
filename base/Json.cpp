#include "base/Json.h"

#include <cstdio>

#include "base/Utf.h"

namespace tmrk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Control characters would move a terminal's cursor when the report is read
// there; U+2028 and U+2029 end a line in JavaScript.
bool NeedsUnicodeEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    char32_t cp = 0;
    if (!DecodeUtf8(text, &pos, &cp)) {
      out->append(kReplacement);
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (NeedsUnicodeEscape(cp)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(cp));
          out->append(escape);
        } else {
          out->append(text.substr(start, pos - start));
        }
    }
  }
  out->push_back('"');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) text_.push_back(',');
    hasItems_.back() = true;
  }
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  text_.push_back(bracket);
  hasItems_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  text_.push_back(bracket);
  if (!hasItems_.empty()) hasItems_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(name, &text_);
  text_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(text, &text_);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  text_.append(value ? "true" : "false");
}

void JsonWriter::Number(int64_t value) {
  BeforeValue();
  text_.append(std::to_string(value));
}

void JsonWriter::Null() {
  BeforeValue();
  text_.append("null");
}

}  // namespace tmrk
