// Reads JSON the way a script would: through jq, an independent parser
// (scripts/setup installs it).
#pragma once

#include <string>

#include "tests/TestSupport.h"

namespace tmrk::test {

// Runs `jq -c -j FILTER` on the text: status 0 when it parses. Compact
// output keeps each answer on one line; raw output gives strings as their
// bytes, with no line end after the answer.
RunResult Jq(const std::string& json, const std::string& filter);

}  // namespace tmrk::test
