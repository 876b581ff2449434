#include "app/Commands.h"
#include "app/Reporter.h"
#include "base/SignedFile.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {

int RunRemove(const ToolOptions& options, const CommentList&) {
  const TextFileSigner signer(options.marker);
  const std::string& name = options.fileName;
  bool found = false;
  // A run changing the file is waited for, as the removal itself waits.
  if (!signer.HasSignature(name, &found, SignedFile::kUpdateLockWait)) {
    ConsoleReporter(kError, "Unable to read file '%ls'\n", {name});
    return 1;
  }
  // Without a block the file is never opened for writing.
  if (!found) {
    ConsoleReporter(kWarning, "The file '%ls' has no digital signature\n", {name});
    return 0;
  }
  if (!signer.RemoveSignature(name, options.force)) {
    ConsoleReporter(kError, "Unable to remove digital signature from file '%ls'\n", {name});
    return 1;
  }
  ConsoleReporter(kInformation, "The digital signature was succesfully removed from file '%ls'\n", {name});
  return 0;
}

}  // namespace tmrk
