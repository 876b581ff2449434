#include "app/Commands.h"
#include "app/Reporter.h"
#include "app/SigningTime.h"

namespace tmrk {

int RunSign(const ToolOptions& options, const CommentList&) {
  if (!options.pluginSignature.empty()) return ReportNotAvailable("Plugin signature embedding");
  if (options.serialNumber.empty() && (options.certificateFile.empty() || options.password.empty())) {
    ConsoleReporter(kError,
                    "Missing argument(s) to user command '%ls' ('cert' and 'pass' or 'certser' "
                    "arguments must be minimally specified)\n",
                    {CommandName(UserCommand::sign)});
    PrintUsage();
    return 1;
  }
  // The time comes first, so an unreachable server stops the run before any
  // certificate is loaded or installed.
  int64_t signingTime = 0;
  std::string timeLabel;
  std::string failedHost;
  if (!ChooseSigningTime(options, &signingTime, &timeLabel, &failedHost)) {
    ConsoleReporter(kError, "Unable to get system time from '%ls'\n", {failedHost});
    return 1;
  }
  return ReportNotAvailable("The 'sign' command");
}

}  // namespace tmrk
