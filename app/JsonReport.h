// The JSON form of a run (-json): exactly one object on one line of standard
// output instead of the usual lines, keys always present and in a fixed
// order, null where one does not apply. The exit status that goes with it:
//
//   0  verify: the signature is intact and trusted (an image checked with
//      -cert: its plugin signature is valid, as without -json); issigned
//      and the store list: the question was answered
//   1  verify: it is not
//   2  the file, the -cert file, the store or an argument could not be used
//
// "error" holds the first error the usual lines would print: its code as
// "0X%08X", the message without its line end, and the code's text.
#pragma once

#include <string_view>

#include "app/Findings.h"

namespace tmrk {

inline constexpr int kJsonPassed = 0;
inline constexpr int kJsonNotPassed = 1;
inline constexpr int kJsonUnusable = 2;

int PrintVerifyJson(const VerifyFindings& found);
int PrintIsSignedJson(const IsSignedFindings& found);
int PrintStoreJson(const StoreFindings& found);

// A run that stops before a command answers: {"error": ...} with the
// message the usual lines would print and the last error; status 2.
int PrintJsonStop(std::string_view format, std::string_view argument = {});

}  // namespace tmrk
