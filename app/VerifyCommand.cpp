#include "app/Commands.h"
#include "app/JsonReport.h"
#include "app/Reporter.h"
#include "app/VerifyTextFile.h"
#include "base/LastError.h"
#include "certs/Certificate.h"
#include "crypto/ExecutableSignature.h"
#include "pe/PeFile.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginChecks.h"

namespace tmrk {
namespace {

// The image's own code signature, with what the check saw on its way. The
// last error stays the check's, for the message that follows.
ExecutableSignatureState ExamineImage(const std::string& file, VerifyFindings* found) {
  ExecutableSignatureDetails details;
  const ExecutableSignatureState state = CheckExecutableSignature(file, &details);
  found->state = state;
  found->isSigned = details.signaturePresent;
  found->intact = details.intact;
  found->trusted = state == ExecutableSignatureState::Valid;
  if (details.signer) found->signer = DescribeSigner(details.signer.get());
  return state;
}

// An executable or library without a certificate file: its own code
// signature decides.
void EvaluateExecutable(const ToolOptions& options, VerifyFindings* found) {
  const std::string& file = options.fileName;
  Transcript& say = found->transcript;
  found->textStatus = 1;
  switch (ExamineImage(file, found)) {
    case ExecutableSignatureState::Valid:
      say.Say(kInformation, "The file '%ls' has a valid digital signature\n", file);
      found->textStatus = 0;
      return;
    case ExecutableSignatureState::Invalid:
      say.Say(kError, "The file '%ls' has an invalid digital signature\n", file);
      return;
    case ExecutableSignatureState::UntrustedRoot:
      say.Say(kError, "The file '%ls' doesn't have a trusted root certificate\n", file);
      return;
    case ExecutableSignatureState::NotSigned:
    default:
      say.Say(kError, "The file '%ls' is not signed\n", file);
      return;
  }
}

// An executable or library with a certificate file: its plugin signature,
// from the pluginsign option or from the library's slot, must endorse the
// signer of its intact code signature.
void EvaluatePluginSignature(const ToolOptions& options, const CommentList& comments, VerifyFindings* found) {
  const std::string& file = options.fileName;
  Transcript& say = found->transcript;
  found->textStatus = 1;
  found->plugin = PluginFindings{};
  Certificate pluginCertificate;
  if (!LoadFromFile(&pluginCertificate, options.certificateFile, nullptr)) {
    say.Say(kError, "Unable to load certificate '%ls'\n", options.certificateFile);
    found->unusable = true;
    return;
  }
  const bool valid =
      options.pluginSignature.empty()
          ? CheckLibraryPluginSignature(pluginCertificate, file, comments)
          : CheckFilePluginSignature(pluginCertificate, file, comments, DecodeEscapedHex(options.pluginSignature));
  found->plugin = PluginFindings{true, valid};
  if (valid) {
    say.Say(kInformation, "The file '%ls' has a valid digital signature\n", file);
    found->textStatus = 0;
    // The plugin signature decided; the code signature's own state is for
    // the report alone.
    if (options.json) (void)ExamineImage(file, found);
    return;
  }
  // The code signature decides the words; the plugin check's reason stays
  // the one shown unless the image is not signed at all.
  const LastError pluginError = GetLastErrorInfo();
  if (ExamineImage(file, found) == ExecutableSignatureState::NotSigned) {
    say.Say(kError, "The file '%ls' is not signed\n", file);
    return;
  }
  SetLastErrorInfo(pluginError.code, pluginError.text);
  say.Say(kError, "The file '%ls' doesn't have a valid digital signature\n", file);
}

void EvaluateVerify(const ToolOptions& options, const CommentList& comments, VerifyFindings* found) {
  found->file = options.fileName;
  found->executable = IsExecutableImage(options.fileName);
  if (!found->executable) return EvaluateTextFile(options, comments, found);
  if (!options.certificateFile.empty()) return EvaluatePluginSignature(options, comments, found);
  EvaluateExecutable(options, found);
}

}  // namespace

int RunVerify(const ToolOptions& options, const CommentList& comments) {
  VerifyFindings found;
  EvaluateVerify(options, comments, &found);
  if (options.json) return PrintVerifyJson(found);
  found.transcript.Print();
  return found.textStatus;
}

}  // namespace tmrk
