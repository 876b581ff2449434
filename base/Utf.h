// The one strict conversion pair between UTF-8 and UTF-16. Ill-formed input
// (overlong forms, surrogates encoded in UTF-8, unpaired surrogates, truncated
// sequences, code points past U+10FFFF) fails; nothing is ever replaced.
#pragma once

#include <string>
#include <string_view>

namespace tmrk {

[[nodiscard]] bool Utf8ToUtf16(std::string_view in, std::u16string* out);
[[nodiscard]] bool Utf16ToUtf8(std::u16string_view in, std::string* out);
bool IsValidUtf8(std::string_view in);

// Decodes the code point whose well-formed sequence starts at in[*pos]
// (*pos < in.size()) and moves *pos past it; false, *pos unchanged, when
// none starts there.
[[nodiscard]] bool DecodeUtf8(std::string_view in, size_t* pos, char32_t* cp);

// Number of UTF-16 units of a text, which the system's length limits count in.
size_t Utf16Length(std::string_view utf8);

}  // namespace tmrk
