#include "app/Commands.h"
#include "app/Reporter.h"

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
  return ReportNotAvailable("The 'sign' command");
}

}  // namespace tmrk
