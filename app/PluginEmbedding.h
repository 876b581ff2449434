// The sign command's plugin path: the pluginsign text goes into a 64-bit
// library's slot, which ends the command, or onto a Python script as an
// assignment line, after which the script is signed as usual. Any other
// file is refused.
#pragma once

#include "app/Options.h"

namespace tmrk {

// 0 when the signature is in place (finished true for a library, whose
// command ends with "was properly signed"), else 1 after the message.
int EmbedPluginSignature(const ToolOptions& options, bool* finished);

}  // namespace tmrk
