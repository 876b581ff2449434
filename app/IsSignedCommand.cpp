#include "app/Commands.h"

namespace tmrk {

int RunIsSigned(const ToolOptions&, const CommentList&) {
  return ReportNotAvailable("The 'issigned' command");
}

}  // namespace tmrk
