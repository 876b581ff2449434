// The flow of each user command. A flow prints through the console reporter
// and returns the run's exit status, 0 or 1.
#pragma once

#include <string>
#include <vector>

#include "app/Options.h"

namespace tmrk {

// The comment as one UTF-8 byte string, or empty without a comment; handed to
// the plugin-signature operations as additional data.
using CommentList = std::vector<std::string>;

int RunHelp(const ToolOptions& options, const CommentList& comments);
int RunVersion(const ToolOptions& options, const CommentList& comments);
int RunSign(const ToolOptions& options, const CommentList& comments);
int RunRemove(const ToolOptions& options, const CommentList& comments);
int RunIsSigned(const ToolOptions& options, const CommentList& comments);
int RunVerify(const ToolOptions& options, const CommentList& comments);
int RunInfo(const ToolOptions& options, const CommentList& comments);
int RunUnknown(const ToolOptions& options, const CommentList& comments);

// For flows whose work this build does not have yet: a level-2 message, exit 1.
int ReportNotAvailable(std::string_view what);

// The text printed for a run: argv as bytes, result is the exit status.
int RunTool(const std::vector<std::string>& args);

}  // namespace tmrk
