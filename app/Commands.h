// The flow of each user command. A flow prints through the console reporter
// and returns the run's exit status, 0 or 1.
#pragma once

#include <string>

#include "app/Options.h"
#include "base/CommentList.h"

namespace tmrk {

int RunHelp(const ToolOptions& options, const CommentList& comments);
int RunVersion(const ToolOptions& options, const CommentList& comments);
int RunSign(const ToolOptions& options, const CommentList& comments);
int RunRemove(const ToolOptions& options, const CommentList& comments);
int RunIsSigned(const ToolOptions& options, const CommentList& comments);
int RunVerify(const ToolOptions& options, const CommentList& comments);
int RunInfo(const ToolOptions& options, const CommentList& comments);
int RunUnknown(const ToolOptions& options, const CommentList& comments);

// The text printed for a run: argv as bytes, result is the exit status.
int RunTool(const std::vector<std::string>& args);

}  // namespace tmrk
