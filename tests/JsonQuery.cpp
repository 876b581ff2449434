#include "tests/JsonQuery.h"

namespace tmrk::test {

RunResult Jq(const std::string& json, const std::string& filter) {
  TempDir dir;
  WriteFile(dir.File("in.json"), json);
  return RunProgram({"/usr/bin/jq", "-c", "-j", filter, dir.File("in.json")});
}

}  // namespace tmrk::test
