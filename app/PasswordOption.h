// The password of a run: -pass as typed, or else the first line of the
// -passfile file, which stands for -pass (an empty one counts as none).
#pragma once

#include <string>

#include "app/Options.h"

namespace tmrk {

// False after printing "Unable to read file" for a password file that
// cannot be read. The caller wipes the password.
[[nodiscard]] bool TakePassword(const ToolOptions& options, std::string* password);

}  // namespace tmrk
