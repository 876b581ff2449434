#include "app/Commands.h"

namespace tmrk {

int RunRemove(const ToolOptions&, const CommentList&) {
  return ReportNotAvailable("The 'remove' command");
}

}  // namespace tmrk
