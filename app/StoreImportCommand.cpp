// tmrkstore import: a PFX file's certificate with its key, or a certificate
// file alone, into the personal store.
#include <unistd.h>

#include "app/Reporter.h"
#include "app/StoreCommands.h"
#include "app/TerminalPrompt.h"
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/WipeOnExit.h"
#include "certs/PasswordFile.h"
#include "certs/PersonalStore.h"
#include "certs/StoreImport.h"

namespace tmrk {
namespace {

// The file's certificate, with its key when it is a PFX file; 0 when
// loaded, else the exit status after the message.
int LoadImport(const StoreOptions& options, CertificateContext* context) {
  const std::string& file = options.argument;
  std::string password;
  WipeOnExit wipePassword(&password);
  bool loaded = false;
  if (!options.passwordFile.empty()) {
    if (!ReadPasswordFile(options.passwordFile, &password)) {
      ConsoleReporter(kError, "Unable to read the password file '%ls'\n", {options.passwordFile});
      return 1;
    }
    loaded = LoadFile(context, file, &password);
  } else {
    // A DER certificate or a PFX without a password needs no question.
    loaded = LoadFile(context, file, nullptr);
    if (!loaded && isatty(STDIN_FILENO) != 0) {
      *context = CertificateContext();
      if (!PromptPassword("Password for '" + file + "': ", &password)) {
        ClearLastError();
        ConsoleReporter(kError, "No password was entered for '%ls'\n", {file});
        return 1;
      }
      loaded = LoadFile(context, file, &password);
    } else if (!loaded && GetLastErrorCode() != E_INVALIDARG_CODE && access(file.c_str(), R_OK) == 0) {
      // A PFX that the empty password does not open: ask for its password.
      ConsoleReporter(kError,
                      "Unable to load certificate '%ls' without a password; give -passfile "
                      "<path> or run on a terminal\n",
                      {file});
      return 1;
    }
  }
  if (!loaded) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {file});
    return 1;
  }
  return 0;
}

// The password that seals the key, when -protect asks for one; 0 when
// settled, else the exit status after the message.
int TakeKeyPassword(const StoreOptions& options, std::string* keyPassword) {
  if (!options.keyPasswordFile.empty()) {
    if (!ReadPasswordFile(options.keyPasswordFile, keyPassword)) {
      ConsoleReporter(kError, "Unable to read the password file '%ls'\n", {options.keyPasswordFile});
      return 1;
    }
  } else {
    std::string again;
    WipeOnExit wipeAgain(&again);
    if (!PromptPassword("Key password: ", keyPassword) || !PromptPassword("Key password again: ", &again)) {
      ClearLastError();
      ConsoleReporter(kError,
                      "No key password was entered; give -keypassfile <path> or run on a "
                      "terminal\n");
      return 1;
    }
    if (*keyPassword != again) {
      ClearLastError();
      ConsoleReporter(kError, "The key passwords do not match\n");
      return 1;
    }
  }
  if (keyPassword->empty()) {
    ClearLastError();
    ConsoleReporter(kError, "A key password must not be empty\n");
    return 1;
  }
  return 0;
}

}  // namespace

int RunStoreImport(const StoreOptions& options) {
  const std::string& file = options.argument;
  CertificateContext context;
  if (const int status = LoadImport(options, &context)) return status;

  std::string keyPassword;
  WipeOnExit wipeKeyPassword(&keyPassword);
  if (options.protect && context.privateKey) {
    if (const int status = TakeKeyPassword(options, &keyPassword)) return status;
  }

  std::string thumbprint;
  if (!ImportToStore(context, keyPassword, &thumbprint)) {
    ConsoleReporter(kError, "Unable to write to the personal store '%ls'\n", {PersonalStoreDirectory()});
    return 1;
  }
  int others = 0;
  if (!AddOtherCertificates(context, &others)) {
    ConsoleReporter(kError, "Unable to write to the personal store '%ls'\n", {PersonalStoreDirectory()});
    return 1;
  }

  ReportImported(file, context.certificate.get());
  if (!context.privateKey) {
    ConsoleReporter(kInformation, "Private key: none, so this certificate cannot sign\n");
  } else if (!keyPassword.empty()) {
    ConsoleReporter(kInformation, "Private key: stored encrypted, readable by you only\n");
  } else {
    ConsoleReporter(kInformation, "Private key: stored, readable by you only\n");
  }
  if (others > 0) {
    ConsoleReporter(kInformation, "Also added %ls other certificate(s) of the file, without keys\n",
                    {std::to_string(others)});
  }
  return 0;
}

}  // namespace tmrk
