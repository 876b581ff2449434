#include <array>

#include "app/Commands.h"
#include "app/Reporter.h"
#include "app/Version.h"
#include "base/LastError.h"

namespace tmrk {
namespace {

using CommandFlow = int (*)(const ToolOptions&, const CommentList&);

// Indexed by UserCommand.
constexpr std::array<CommandFlow, 8> kFlows = {
    &RunHelp, &RunVersion, &RunSign, &RunRemove, &RunVerify, &RunIsSigned, &RunInfo, &RunUnknown};

}  // namespace

int RunHelp(const ToolOptions&, const CommentList&) {
  PrintUsage();
  return 0;
}

int RunVersion(const ToolOptions&, const CommentList&) {
  ConsoleReporter(kInformation, "TmrkSignTool version %ls\n", {kVersionText});
  return 0;
}

int RunUnknown(const ToolOptions&, const CommentList&) {
  ConsoleReporter(kError, "Missing or unknown arguments to run tool.\n");
  PrintUsage();
  return 1;
}

int ReportNotAvailable(std::string_view what) {
  ClearLastError();
  ConsoleReporter(kError, "%ls is not available in this build\n", {what});
  return 1;
}

int RunTool(const std::vector<std::string>& args) {
  ClearLastError();
  ToolOptions options;
  ArgumentStop stop;
  if (!ParseArguments(args, &options, &stop) || !ResolveFileName(&options, &stop)) {
    ConsoleReporter(kError, stop.format, {stop.argument});
    PrintUsage();
    return 1;
  }
  CommentList comments;
  if (!options.comment.empty()) comments.push_back(options.comment);
  return kFlows[static_cast<size_t>(options.command)](options, comments);
}

}  // namespace tmrk
