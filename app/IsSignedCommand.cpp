#include "app/Commands.h"
#include "app/Reporter.h"
#include "crypto/ExecutableSignature.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {

int RunIsSigned(const ToolOptions& options, const CommentList&) {
  const TextFileSigner signer(options.marker);
  const std::string& name = options.fileName;
  bool found = false;
  if (!signer.HasSignature(name, &found)) {
    ConsoleReporter(kError, "Unable to read file '%ls'\n", {name});
    return 1;
  }
  // Only the presence of a block counts here; verify judges it. A file
  // without one may still be an executable with a valid code signature.
  if (found || CheckExecutableSignature(name) == ExecutableSignatureState::Valid) {
    ConsoleReporter(kInformation, "The file '%ls' has a digital signature\n", {name});
  } else {
    ConsoleReporter(kInformation, "The file '%ls' has no digital signature\n", {name});
  }
  return 0;
}

}  // namespace tmrk
