// Asks for a secret on the terminal, without echo. A signal that ends the
// run during the question gives the terminal its echo back first.
#pragma once

#include <string>

namespace tmrk {

// Reads one line from the terminal on standard input with echo off; the
// prompt goes to standard error so standard output stays clean. False,
// password wiped, when standard input is no terminal or the line does not
// end. The caller wipes the password.
[[nodiscard]] bool PromptPassword(const std::string& prompt, std::string* password);

}  // namespace tmrk
