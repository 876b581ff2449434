// tmrkstore import-ref: a certificate whose private key stays on a token,
// with the URI that names the key.
#include "app/Reporter.h"
#include "app/StoreCommands.h"
#include "certs/KeyUri.h"
#include "certs/PersonalStore.h"
#include "certs/StoreImport.h"

namespace tmrk {

int RunStoreImportReference(const StoreOptions& options) {
  CertificateContext context;
  // A certificate object on a token is public: no PIN is needed to read it.
  if (!LoadSignerCertificate(&context, options.argument, std::string())) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {ShownUri(options.argument)});
    return 1;
  }
  std::string thumbprint;
  if (!ImportKeyReference(context, options.keyUri, &thumbprint)) {
    ConsoleReporter(kError, "Unable to write to the personal store '%ls'\n", {PersonalStoreDirectory()});
    return 1;
  }
  ReportImported(ShownUri(options.argument), context.certificate.get());
  ConsoleReporter(kInformation, "Private key: on token, '%ls'\n", {options.keyUri});
  return 0;
}

}  // namespace tmrk
