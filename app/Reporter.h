// Everything the tool says on the console goes through here, on standard
// output. Level 0 prints the text alone, 1 prefixes "Warning: ", 2 prefixes
// "Error: " and appends the last error's code and text; other levels print
// nothing. Colours are ANSI and only on a terminal that wants them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tmrk {

enum MessageLevel : int { kInformation = 0, kWarning = 1, kError = 2 };

void ConsoleReporter(int level, std::string_view format,
                     std::initializer_list<std::string_view> args = {});

void PrintUsage();

// The error suffix for a code and its text: "[err = 0X0000000D] text\n", or
// empty for code 0.
std::string ErrorSuffix(uint32_t code, std::string_view text);

// Text that comes from a signature or a certificate, made harmless for a
// terminal: a control character (C0 but tab, DEL, C1) could move the cursor or
// rewrite a line already printed and so fake what verify says about a signer.
// Each is shown as \xNN (C1 as \uNNNN); everything else stays as it is.
std::string PrintableText(std::string_view text);

// Tests capture the console in a string instead of standard output.
void SetConsoleCapture(std::string* capture);

}  // namespace tmrk
