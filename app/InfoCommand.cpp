#include <vector>

#include "app/Commands.h"
#include "app/PasswordOption.h"
#include "app/Reporter.h"
#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginSignature.h"

namespace tmrk {
namespace {

int ListCertificates() {
  std::vector<Certificate> list;
  if (!ListPersonalCertificates(&list)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  for (const Certificate& certificate : list) {
    SignatureInfo info;
    // A field that cannot be read prints empty; the others still help.
    (void)GetSignatureInfo(certificate, &info);
    ConsoleReporter(kInformation, "Serial Number: %ls\n", {info.serialNumber});
    ConsoleReporter(kInformation, "Subject: %ls\n", {PrintableText(info.subjectName)});
    ConsoleReporter(kInformation, "Issuer: %ls\n", {PrintableText(info.issuerName)});
    ConsoleReporter(kInformation, "\n\n");
  }
  return 0;
}

// The plugin signature that the certificate file's key makes for the plugin
// certificate, in its text form.
int PrintPluginSignature(const ToolOptions& options, const CommentList& comments) {
  std::string password;
  const WipeOnExit wipe(&password);
  if (!TakePassword(options, &password)) return 1;
  std::string signature;
  if (!ComputePluginSignature(options.certificateFile, password, options.pluginCertificateFile, comments,
                              &signature)) {
    ConsoleReporter(kError, "Computing Plugin Signature failed\n");
    return 1;
  }
  ConsoleReporter(kInformation, "Plugin signature : \"%ls\"\n", {EncodeEscapedHex(signature)});
  return 0;
}

}  // namespace

int RunInfo(const ToolOptions& options, const CommentList& comments) {
  if (!options.certificateFile.empty() && !options.pluginCertificateFile.empty()) {
    return PrintPluginSignature(options, comments);
  }
  if (options.certlist) return ListCertificates();
  ConsoleReporter(kError, "Missing argument(s) to user command '%ls' \n",
                  {CommandName(UserCommand::info)});
  PrintUsage();
  return 1;
}

}  // namespace tmrk
