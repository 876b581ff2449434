// The text-file branch of the verify command.
#pragma once

#include "app/Commands.h"

namespace tmrk {

int RunVerifyTextFile(const ToolOptions& options, const CommentList& comments);

}  // namespace tmrk
