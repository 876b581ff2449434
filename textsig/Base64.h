// Base64 in the standard alphabet (RFC 4648) with "=" padding, as the
// signature block stores it.
#pragma once

#include <string>
#include <string_view>

namespace tmrk {

inline constexpr size_t kBase64LineLength = 64;

// The base64 of bytes in lines of 64 characters, every line, the last one
// included, ended by CR LF. Empty input gives empty text.
std::string Base64EncodeLines(std::string_view bytes);

// Appends the CR LF ended lines of Base64EncodeLines to out, each led by
// prefix, as the comment lines of a block or record carry them.
void AppendPrefixedLines(std::string_view lines, std::string_view prefix, std::string* out);

// Decodes base64 text in which CR and LF may stand anywhere and are skipped.
// Anything else that is not base64 fails: a foreign character, padding that is
// misplaced or not completing a group, a group cut short, or a last group whose
// unused bits are not zero (so every byte string has exactly one text).
[[nodiscard]] bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace tmrk
