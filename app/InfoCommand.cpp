#include "app/Commands.h"
#include "app/Reporter.h"

namespace tmrk {

int RunInfo(const ToolOptions& options, const CommentList&) {
  if (!options.certificateFile.empty() && !options.pluginCertificateFile.empty()) {
    return ReportNotAvailable("Computing a plugin signature");
  }
  if (options.certlist) return ReportNotAvailable("Listing the personal store");
  ConsoleReporter(kError, "Missing argument(s) to user command '%ls' \n",
                  {CommandName(UserCommand::info)});
  PrintUsage();
  return 1;
}

}  // namespace tmrk
