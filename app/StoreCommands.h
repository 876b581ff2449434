// The flows of tmrkstore's commands. Each prints through the console
// reporter and returns the exit status, 0 or 1.
#pragma once

#include <string>

#include "app/StoreOptions.h"
#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"

namespace tmrk {

int RunStoreImport(const StoreOptions& options);
int RunStoreImportReference(const StoreOptions& options);
int RunStoreList(const StoreOptions& options);
int RunStoreDelete(const StoreOptions& options);

// The fields the flows show; one that cannot be read shows empty.
SignatureInfo ShownInfo(const X509* cert);

// The lines that open an import's report: the name given, then the
// certificate's serial number, subject and issuer.
void ReportImported(const std::string& shownName, const X509* cert);

}  // namespace tmrk
