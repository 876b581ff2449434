// A small writer of JSON text for the tool's machine-readable reports. Keys
// come out in the order they are written, so a report has a fixed layout.
//
// Strings are bytes that should be UTF-8; the writer never fails on them:
// quotes, backslashes and control characters (C0, DEL, C1, and the two line
// separators that break JavaScript) are escaped, and every byte that does not
// start a well-formed UTF-8 sequence becomes U+FFFD, so a file name that is
// no UTF-8 still gives valid JSON. The output is UTF-8 on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmrk {

// Appends text as a JSON string literal, quotes included.
void AppendJsonString(std::string_view text, std::string* out);

class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // Inside an object each value follows its key.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Bool(bool value);
  void Number(int64_t value);
  void Null();

  const std::string& text() const { return text_; }

 private:
  void Open(char bracket);
  void Close(char bracket);
  // A comma before every value but the first of its container; a value
  // right after its key takes none.
  void BeforeValue();

  std::string text_;
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
};

}  // namespace tmrk
