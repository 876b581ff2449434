/*
 * Tests the JSON writer and its string escaper. Each escape case is compared byte for byte, jq
 * reads a written string back to the bytes that went in, and a nested document shows that commas
 * appear only between items.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

#include "tests/JsonQuery.h"

namespace tmrk {
namespace {

using namespace std::string_literals;

// Returns the escaped text with its surrounding quotes, as AppendJsonString appends both to out.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(text, &out);
  return out;
}

// U+FFFD in UTF-8. In the cases below, each byte of an ill-formed sequence becomes one of these,
// so a four-byte sequence past U+10FFFF gives four.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Json, StringsAreEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the quotes around it
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c/d", "a\\\"b\\\\c/d"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other C0 controls and DEL", std::string("\0\x01\x1F\x7F", 4), "\\u0000\\u0001\\u001F\\u007F"},
      {"C1 controls", "\xC2\x80\xC2\x9B", "\\u0080\\u009B"},
      {"JavaScript line ends", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"well-formed text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"a stray byte", "a\xFF" "b", "a" + kFffd + "b"},
      {"a lone continuation byte", "\x80", kFffd},
      {"a sequence cut short at the end", "a\xE2\x82", "a" + kFffd + kFffd},
      {"a sequence cut short by a quote", "\xE2\x82\"", kFffd + kFffd + "\\\""},
      {"an overlong form", "\xC0\xAF", kFffd + kFffd},
      {"an encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"");
  }
}

// jq reads the writer's text back to the very bytes that went in.
TEST(Json, AParserReadsBackWhatWasWritten) {
  // The s suffix keeps the NUL and the bytes after it, where a plain literal would end. The
  // controls, U+0085 and U+2028 are escaped by the writer and must be undone by jq.
  const std::string text = "q\"b\\s/ n\nt\tc\x01\x1F\x7F\xC2\x85 \xE2\x80\xA8 nul\0end caf\xC3\xA9 \xF0\x9F\x98\x80"s;
  JsonWriter json;
  json.BeginObject();
  json.Key("s");
  json.String(text);
  json.EndObject();
  const test::RunResult run = test::Jq(json.text(), ".s");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, text);
}

TEST(Json, ContainersPutCommasBetweenTheirItemsOnly) {
  JsonWriter json;
  json.BeginObject();
  json.Key("a");
  // -9007199254740993 is one below -2^53, which a double cannot hold exactly, so the expected text
  // shows the integer is written digit for digit.
  json.Number(-9007199254740993);
  json.Key("b");
  json.BeginArray();
  json.Bool(true);
  json.Null();
  json.BeginObject();
  json.Key("c");
  json.String("d");
  json.EndObject();
  json.BeginArray();
  json.EndArray();
  json.EndArray();
  json.Key("e");
  json.BeginObject();
  json.EndObject();
  // A key is escaped like a string value: its newline comes out as \n in the expected text.
  json.Key("f\n");
  json.Bool(false);
  json.EndObject();
  EXPECT_EQ(json.text(), R"({"a":-9007199254740993,"b":[true,null,{"c":"d"},[]],"e":{},"f\n":false})");
}

}  // namespace
}  // namespace tmrk
