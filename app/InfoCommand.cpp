#include <vector>

#include "app/Commands.h"
#include "app/Findings.h"
#include "app/JsonReport.h"
#include "app/PasswordOption.h"
#include "app/Reporter.h"
#include "base/WipeOnExit.h"
#include "certs/Certificate.h"
#include "certs/KeyUri.h"
#include "certs/PersonalStore.h"
#include "certs/StoreKeyCodec.h"
#include "crypto/SignatureInfo.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginSignature.h"

namespace tmrk {
namespace {

constexpr const char* kMissingArgument = "Missing argument(s) to user command '%ls' \n";

// Every store entry, keyed or not; the usual lines show the ones that can
// sign.
void EvaluateStore(StoreFindings* found) {
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) {
    found->transcript.Say(kError, "Unable to obtain the certificates in the personal store\n");
    found->unusable = true;
    found->textStatus = 1;
    return;
  }
  for (const StoreEntry& entry : entries) {
    StoreEntryFindings item{DescribeSigner(entry.certificate.get()),
                            !entry.keyPath.empty() || !entry.keyReferencePath.empty(), false};
    item.keyProtected = !entry.keyPath.empty() && IsKeyFileEncrypted(entry.keyPath);
    if (item.hasKey) {
      const SignatureInfo& info = item.signer.info;
      found->transcript.Say(kInformation, "Serial Number: %ls\n", info.serialNumber);
      found->transcript.Say(kInformation, "Subject: %ls\n", PrintableText(info.subjectName));
      found->transcript.Say(kInformation, "Issuer: %ls\n", PrintableText(info.issuerName));
      found->transcript.Say(kInformation, "\n\n");
    }
    found->entries.push_back(std::move(item));
  }
}

int ListCertificates(const ToolOptions& options) {
  StoreFindings found;
  EvaluateStore(&found);
  if (options.json) return PrintStoreJson(found);
  found.transcript.Print();
  return found.textStatus;
}

// The plugin signature that the certificate file's key makes for the plugin
// certificate, in its text form.
int PrintPluginSignature(const ToolOptions& options, const CommentList& comments) {
  std::string password;
  const WipeOnExit wipe(&password);
  if (!TakePassword(options, &password)) return 1;
  std::string signature;
  bool computed = false;
  if (options.keyUri.empty()) {
    computed = ComputePluginSignature(options.certificateFile, password, options.pluginCertificateFile, comments,
                                      &signature);
  } else {
    // -cert names the plugin-signing certificate, -key its key on a token.
    CertificateContext key;
    computed = LoadSignerCertificate(&key, options.certificateFile, password) &&
               LoadUriKey(&key, options.keyUri, password) &&
               ComputePluginSignature(key, options.pluginCertificateFile, comments, &signature);
  }
  if (!computed) {
    ConsoleReporter(kError, "Computing Plugin Signature failed\n");
    return 1;
  }
  ConsoleReporter(kInformation, "Plugin signature : \"%ls\"\n", {EncodeEscapedHex(signature)});
  return 0;
}

}  // namespace

int RunInfo(const ToolOptions& options, const CommentList& comments) {
  if (!options.certificateFile.empty() && !options.pluginCertificateFile.empty()) {
    // Only the store list answers in JSON; the plugin signature ignores
    // -json like any option it does not use.
    return PrintPluginSignature(options, comments);
  }
  if (options.certlist) return ListCertificates(options);
  if (options.json) return PrintJsonStop(kMissingArgument, CommandName(UserCommand::info));
  ConsoleReporter(kError, kMissingArgument, {CommandName(UserCommand::info)});
  PrintUsage();
  return 1;
}

}  // namespace tmrk
