#include "app/Commands.h"

namespace tmrk {

int RunVerify(const ToolOptions&, const CommentList&) {
  return ReportNotAvailable("The 'verify' command");
}

}  // namespace tmrk
