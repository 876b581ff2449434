#include "app/Commands.h"
#include "app/Reporter.h"
#include "app/VerifyTextFile.h"
#include "crypto/ExecutableSignature.h"
#include "pe/PeFile.h"

namespace tmrk {
namespace {

// An executable or library without a certificate file: its own code
// signature decides.
int VerifyExecutable(const ToolOptions& options) {
  const std::string& file = options.fileName;
  switch (CheckExecutableSignature(file)) {
    case ExecutableSignatureState::Valid:
      ConsoleReporter(kInformation, "The file '%ls' has a valid digital signature\n", {file});
      return 0;
    case ExecutableSignatureState::Invalid:
      ConsoleReporter(kError, "The file '%ls' has an invalid digital signature\n", {file});
      return 1;
    case ExecutableSignatureState::UntrustedRoot:
      ConsoleReporter(kError, "The file '%ls' doesn't have a trusted root certificate\n", {file});
      return 1;
    case ExecutableSignatureState::NotSigned:
    default:
      ConsoleReporter(kError, "The file '%ls' is not signed\n", {file});
      return 1;
  }
}

}  // namespace

int RunVerify(const ToolOptions& options, const CommentList& comments) {
  if (!IsExecutableImage(options.fileName)) return RunVerifyTextFile(options, comments);
  if (!options.certificateFile.empty()) return ReportNotAvailable("Plugin signature checks");
  return VerifyExecutable(options);
}

}  // namespace tmrk
