// tmrkstore delete: the entries of one serial number, keys included.
#include <vector>

#include "app/Reporter.h"
#include "app/StoreCommands.h"
#include "base/Ascii.h"
#include "base/LastError.h"
#include "certs/PersonalStore.h"

namespace tmrk {

int RunStoreDelete(const StoreOptions& options) {
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  int deleted = 0;
  for (const StoreEntry& entry : entries) {
    const SignatureInfo info = ShownInfo(entry.certificate.get());
    if (!EqualsIgnoringAsciiCase(info.serialNumber, options.argument)) continue;
    if (!DeleteStoreEntry(entry)) {
      ConsoleReporter(kError, "Unable to delete the certificate with serial number '%ls'\n",
                      {info.serialNumber});
      return 1;
    }
    ConsoleReporter(kInformation, "Deleted the certificate with serial number '%ls' (%ls)\n",
                    {info.serialNumber, info.subjectName});
    ++deleted;
  }
  if (deleted == 0) {
    ClearLastError();
    ConsoleReporter(kError, "No certificate with serial number '%ls' is in the personal store\n",
                    {options.argument});
    return 1;
  }
  return 0;
}

}  // namespace tmrk
