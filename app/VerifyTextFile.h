// The text-file branch of the verify command.
#pragma once

#include "app/Commands.h"
#include "app/Findings.h"

namespace tmrk {

// Checks the block against the content, then reads what the signature says
// about its signer, comment and time. Every text-file run ends with exit
// status 1 in the usual lines, the valid one included.
void EvaluateTextFile(const ToolOptions& options, const CommentList& comments, VerifyFindings* found);

}  // namespace tmrk
