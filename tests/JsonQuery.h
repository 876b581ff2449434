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

// Every leaf of a tool's JSON output as jq reads it, one line each in
// document order, "path = value" with the value as JSON ("signer.subject =
// \"Name\"", "certificates.0.hasKey = true"), empty objects and arrays as
// {} and []. Adds a test failure unless the output is exactly one line
// holding one JSON object.
std::string JsonFields(const std::string& out);

}  // namespace tmrk::test
