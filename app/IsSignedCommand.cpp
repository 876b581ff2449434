#include "app/Commands.h"
#include "app/Findings.h"
#include "app/JsonReport.h"
#include "app/Reporter.h"
#include "crypto/ExecutableSignature.h"
#include "pe/PeFile.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

void EvaluateIsSigned(const ToolOptions& options, IsSignedFindings* found) {
  const TextFileSigner signer(options.marker);
  const std::string& name = options.fileName;
  Transcript& say = found->transcript;
  found->file = name;
  found->executable = IsExecutableImage(name);
  bool hasBlock = false;
  if (!signer.HasSignature(name, &hasBlock)) {
    say.Say(kError, "Unable to read file '%ls'\n", name);
    found->unusable = true;
    found->textStatus = 1;
    return;
  }
  // Only the presence of a block counts here; verify judges it. A file
  // without one may still be an executable with a valid code signature.
  found->isSigned = hasBlock || CheckExecutableSignature(name) == ExecutableSignatureState::Valid;
  say.Say(kInformation,
          found->isSigned ? "The file '%ls' has a digital signature\n" : "The file '%ls' has no digital signature\n",
          name);
}

}  // namespace

int RunIsSigned(const ToolOptions& options, const CommentList&) {
  IsSignedFindings found;
  EvaluateIsSigned(options, &found);
  if (options.json) return PrintIsSignedJson(found);
  found.transcript.Print();
  return found.textStatus;
}

}  // namespace tmrk
