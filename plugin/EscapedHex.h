// The text form of a plugin signature: four characters a byte, a backslash,
// the letter x and the byte's two lower-case hexadecimal digits ("\x0a\xff").
// The info command prints it, the pluginsign option takes it, and a Python
// script carries it as a string literal.
#pragma once

#include <string>
#include <string_view>

namespace tmrk {

std::string EncodeEscapedHex(std::string_view bytes);

// Reads the text in groups of four characters. The first two characters of a
// group are not looked at; the next two are a hexadecimal number (an
// optional minus sign, then the hexadecimal digits as far as they go), whose
// low eight bits, negated after a minus sign, are one byte. So "zz1f" gives
// 0x1f and "\x-1" gives 0xff.
//
// Text that no encoder wrote gives an empty result, so no caller can take it
// for a signature: a length that is not a multiple of four (the last group's
// number would run past the text) and a group whose number has no digit.
// Nothing past the text is ever read.
std::string DecodeEscapedHex(std::string_view text);

// True for text made of "\xHH" groups only (HH two hexadecimal digits of
// either case) and at least one of them: the only text that is safe to
// place between the quotes of a Python string literal.
bool IsEscapedHexText(std::string_view text);

}  // namespace tmrk
