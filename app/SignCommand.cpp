// The sign command: the signing time, the certificate (a PFX file, or a
// certificate with a key that a URI names, installed in the personal store
// for the run, or a store entry chosen by serial number), the signature,
// and the check that the block is there.
#include "app/SignCommand.h"

#include <optional>
#include <vector>

#include "app/Commands.h"
#include "app/PasswordOption.h"
#include "app/PluginEmbedding.h"
#include "app/Reporter.h"
#include "app/SigningTime.h"
#include "base/Ascii.h"
#include "base/WipeOnExit.h"
#include "certs/Certificate.h"
#include "certs/KeyUri.h"
#include "crypto/OpenSsl.h"
#include "crypto/SignatureInfo.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

// The personal-store entry whose serial number is the given one, checked
// and with its key unlocked; 0 when found, else the exit status after the
// message.
int ChooseStoreCertificate(const ToolOptions& options, const std::string& password,
                           std::vector<Certificate>* list, Certificate** chosen) {
  *chosen = nullptr;
  if (!ListPersonalCertificates(list)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  for (Certificate& certificate : *list) {
    SignatureInfo info;
    if (GetSignatureInfo(certificate, &info) &&
        EqualsIgnoringAsciiCase(info.serialNumber, options.serialNumber)) {
      *chosen = &certificate;
      break;
    }
  }
  if (*chosen == nullptr) {
    ConsoleReporter(kError,
                    "Unable to locate the certificate in the personal store\n. Please verify that "
                    "the certificate with the serial number '%ls' is installed in Personal "
                    "Information Exchange (PFX) in the personal certificate store\n",
                    {options.serialNumber});
    return 1;
  }
  uint32_t status = 0;
  if (!CheckValidity(**chosen, &status)) {
    ConsoleReporter(kError, "Certificate is not valid '%ls'\n", {options.serialNumber});
    return 1;
  }
  // A key that stays locked (no or a wrong password) fails the signing, and
  // the unlock's reason is what the user needs to hear.
  if (!UnlockStoreKey(*chosen, password)) {
    ConsoleReporter(kError, "Unable to sign file '%ls'\n", {options.fileName});
    return 1;
  }
  return 0;
}

// The chain check and the install for the run that a certificate given on
// the command line goes through; 0 when done, else the exit status after
// the message, which names the certificate as given.
int CheckAndInstall(Certificate* certificate, const std::string& name) {
  uint32_t status = 0;
  if (!CheckValidity(*certificate, &status)) {
    ConsoleReporter(kError, "Certificate is not valid '%ls'\n", {name});
    return 1;
  }
  if (!InstallInPersonalStore(certificate)) {
    ConsoleReporter(kError, "Unable to load install certificate '%ls'\n", {name});
    return 1;
  }
  return 0;
}

// The PFX file's certificate, checked and installed for the run; 0 when
// done, else the exit status after the message.
int ChoosePfxCertificate(const ToolOptions& options, const std::string& password,
                         Certificate* certificate) {
  if (!LoadFromFile(certificate, options.certificateFile, &password)) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {options.certificateFile});
    return 1;
  }
  return CheckAndInstall(certificate, options.certificateFile);
}

// The signer's certificate (a file or a token's object) with the private
// key a URI names, checked and installed for the run as a PFX certificate
// is; 0 when done, else the exit status after the message.
int ChooseUriKeyCertificate(const ToolOptions& options, const std::string& pin, Certificate* certificate) {
  certificate->context = std::make_unique<CertificateContext>();
  if (!LoadSignerCertificate(certificate->context.get(), options.certificateFile, pin)) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {ShownUri(options.certificateFile)});
    return 1;
  }
  // Before anything is written: a token that refuses the PIN or holds
  // another key stops the run here.
  if (!LoadUriKey(certificate->context.get(), options.keyUri, pin)) {
    ConsoleReporter(kError, "Unable to load the private key '%ls'\n", {ShownUri(options.keyUri)});
    return 1;
  }
  return CheckAndInstall(certificate, ShownUri(options.certificateFile));
}

// The rules of -key: it needs -cert and stands instead of -certser. 0 when
// they hold, else the exit status after the message.
int CheckKeyArguments(const ToolOptions& options) {
  if (!options.serialNumber.empty()) {
    ConsoleReporter(kError, "Only one of 'key' and 'certser' can name the signing key\n");
    PrintUsage();
    return 1;
  }
  if (options.certificateFile.empty()) {
    ConsoleReporter(kError,
                    "Missing argument(s) to user command '%ls' ('key' needs 'cert', the signer's "
                    "certificate)\n",
                    {CommandName(UserCommand::sign)});
    PrintUsage();
    return 1;
  }
  return 0;
}

}  // namespace

int ConfirmSigned(const std::string& path, bool readBack) {
  // A block that cannot be read back right after it was written means the
  // file is not what was signed; that must not pass as success.
  if (!readBack) {
    ConsoleReporter(kError, "File was signed but signature could not be verified on file '%ls'\n",
                    {path});
    return 1;
  }
  ConsoleReporter(kInformation, "The file '%ls' was properly signed\n", {path});
  return 0;
}

int RunSign(const ToolOptions& options, const CommentList&) {
  // The plugin signature goes in first: a library is done then, a Python
  // script goes on to be signed with its new line.
  if (!options.pluginSignature.empty()) {
    bool finished = false;
    if (const int status = EmbedPluginSignature(options, &finished); status != 0 || finished) return status;
  }
  std::string password;
  const WipeOnExit wipe(&password);
  if (!TakePassword(options, &password)) return 1;
  const bool uriKey = !options.keyUri.empty();
  if (uriKey) {
    if (const int status = CheckKeyArguments(options)) return status;
  } else if (options.serialNumber.empty() && (options.certificateFile.empty() || password.empty())) {
    ConsoleReporter(kError,
                    "Missing argument(s) to user command '%ls' ('cert' and 'pass' or 'certser' "
                    "arguments must be minimally specified)\n",
                    {CommandName(UserCommand::sign)});
    PrintUsage();
    return 1;
  }
  // The time comes first, so an unreachable server stops the run before any
  // certificate is loaded or installed.
  int64_t signingTime = 0;
  std::string timeLabel;
  std::string failedHost;
  if (!ChooseSigningTime(options, &signingTime, &timeLabel, &failedHost)) {
    ConsoleReporter(kError, "Unable to get system time from '%ls'\n", {failedHost});
    return 1;
  }

  const TextFileSigner signer(options.marker);
  // Both are released on every path out; an installed PFX certificate
  // leaves the personal store with its handle.
  std::vector<Certificate> storeList;
  std::optional<Certificate> loaded;
  Certificate* chosen = nullptr;
  if (uriKey) {
    loaded.emplace();
    if (const int status = ChooseUriKeyCertificate(options, password, &*loaded)) return status;
    chosen = &*loaded;
  } else if (!options.serialNumber.empty()) {
    if (const int status = ChooseStoreCertificate(options, password, &storeList, &chosen)) {
      return status;
    }
  } else {
    loaded.emplace();
    if (const int status = ChoosePfxCertificate(options, password, &*loaded)) return status;
    chosen = &*loaded;
  }

  bool readBack = false;
  const bool signedFile = signer.SignFile(options.fileName, *chosen, options.comment, timeLabel, signingTime,
                                          options.force, &readBack);
  storeList.clear();
  if (!signedFile) {
    ConsoleReporter(kError, "Unable to sign file '%ls'\n", {options.fileName});
    return 1;
  }
  loaded.reset();
  return ConfirmSigned(options.fileName, readBack);
}

}  // namespace tmrk
