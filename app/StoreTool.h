// tmrkstore: the user's tool for the personal store of TmrkSignTool. It is
// the only way a private key reaches the disk: `import` writes the key of a
// PFX file beside its certificate, readable by the user only and, when asked,
// encrypted. `list` shows the entries, `delete` removes them by serial.
#pragma once

#include <string>
#include <vector>

namespace tmrk {

// args[0] is the program; returns the exit status, 0 or 1.
int RunStoreTool(const std::vector<std::string>& args);

}  // namespace tmrk
