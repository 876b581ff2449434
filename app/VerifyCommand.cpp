#include "app/Commands.h"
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

// An executable or library with a certificate file: its plugin signature,
// from the pluginsign option or from the library's slot, must endorse the
// signer of its intact code signature.
int VerifyPluginSignature(const ToolOptions& options, const CommentList& comments) {
  const std::string& file = options.fileName;
  Certificate pluginCertificate;
  if (!LoadFromFile(&pluginCertificate, options.certificateFile, nullptr)) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {options.certificateFile});
    return 1;
  }
  const bool valid =
      options.pluginSignature.empty()
          ? CheckLibraryPluginSignature(pluginCertificate, file, comments)
          : CheckFilePluginSignature(pluginCertificate, file, comments, DecodeEscapedHex(options.pluginSignature));
  if (valid) {
    ConsoleReporter(kInformation, "The file '%ls' has a valid digital signature\n", {file});
    return 0;
  }
  // The code signature decides the words; the plugin check's reason stays
  // the one shown unless the image is not signed at all.
  const LastError pluginError = GetLastErrorInfo();
  if (CheckExecutableSignature(file) == ExecutableSignatureState::NotSigned) {
    ConsoleReporter(kError, "The file '%ls' is not signed\n", {file});
    return 1;
  }
  SetLastErrorInfo(pluginError.code, pluginError.text);
  ConsoleReporter(kError, "The file '%ls' doesn't have a valid digital signature\n", {file});
  return 1;
}

}  // namespace

int RunVerify(const ToolOptions& options, const CommentList& comments) {
  if (!IsExecutableImage(options.fileName)) return RunVerifyTextFile(options, comments);
  if (!options.certificateFile.empty()) return VerifyPluginSignature(options, comments);
  return VerifyExecutable(options);
}

}  // namespace tmrk
