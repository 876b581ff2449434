// The message formatter of the console: the system's messages use "%ls" for
// each text argument and "%%" for a percent sign. Arguments are inserted as
// they stand, so a "%" inside a file name is never expanded again.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tmrk {

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace tmrk
