/*
 * Tests read JSON through jq run as a separate program on a file in a fresh temporary directory,
 * so the tool's text is checked by a parser other than its own. JsonFields first checks that the
 * output is one line, then flattens it with the leaf filter.
 */
#include "tests/JsonQuery.h"

#include <gtest/gtest.h>

namespace tmrk::test {
namespace {

// Slurped, so that a second value after the first is seen too.
constexpr const char* kLeaves =
    "if length != 1 or (.[0] | type) != \"object\" then error(\"not exactly one object\") else"
    " .[0] | paths(if type == \"object\" or type == \"array\" then length == 0 else true end) as $p"
    " | \"\\($p | map(tostring) | join(\".\")) = \\(getpath($p) | tojson)\\n\" end";

}  // namespace

RunResult Jq(const std::string& json, const std::string& filter) {
  TempDir dir;
  WriteFile(dir.File("in.json"), json);
  return RunProgram({"/usr/bin/jq", "-c", "-j", filter, dir.File("in.json")});
}

std::string JsonFields(const std::string& out) {
  // find returns the first newline, so the check holds only when the single newline is also the
  // last byte.
  EXPECT_TRUE(!out.empty() && out.find('\n') == out.size() - 1) << "not one line: " << out;
  TempDir dir;
  WriteFile(dir.File("out.json"), out);
  // With -s, jq reads every value in the file into one array, so a second value makes the length 2
  // and the filter fails with a nonzero status, which is checked next.
  const RunResult fields = RunProgram({"/usr/bin/jq", "-s", "-j", kLeaves, dir.File("out.json")});
  EXPECT_EQ(fields.status, 0) << fields.err << out;
  return fields.out;
}

}  // namespace tmrk::test
