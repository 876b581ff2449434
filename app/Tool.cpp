#include <array>

#include "app/Commands.h"
#include "app/JsonReport.h"
#include "app/Reporter.h"
#include "app/Version.h"
#include "base/LastError.h"
#include "base/WipeOnExit.h"

namespace tmrk {
namespace {

using CommandFlow = int (*)(const ToolOptions&, const CommentList&);

// Indexed by UserCommand.
constexpr std::array<CommandFlow, 8> kFlows = {
    &RunHelp, &RunVersion, &RunSign, &RunRemove, &RunVerify, &RunIsSigned, &RunInfo, &RunUnknown};

constexpr const char* kNoCommand = "Missing or unknown arguments to run tool.\n";

// info answers in JSON only with -certlist, which its flow decides.
bool AnswersInJson(UserCommand command) {
  return command == UserCommand::verify || command == UserCommand::issigned || command == UserCommand::info;
}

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
  ConsoleReporter(kError, kNoCommand);
  PrintUsage();
  return 1;
}

int RunTool(const std::vector<std::string>& args) {
  ClearLastError();
  ToolOptions options;
  // The password is wiped on every way out of the run.
  const WipeOnExit wipe(&options.password);
  ArgumentStop stop;
  if (!ParseArguments(args, &options, &stop) || !ResolveFileName(&options, &stop)) {
    if (options.json) return PrintJsonStop(stop.format, stop.argument);
    ConsoleReporter(kError, stop.format, {stop.argument});
    PrintUsage();
    return 1;
  }
  if (options.json && options.command == UserCommand::unknown) return PrintJsonStop(kNoCommand);
  // A command without a JSON form ignores -json, as every command ignores
  // the option names it does not use.
  if (!AnswersInJson(options.command)) options.json = false;
  CommentList comments;
  if (!options.comment.empty()) comments.push_back(options.comment);
  return kFlows[static_cast<size_t>(options.command)](options, comments);
}

}  // namespace tmrk
