// tmrkstore list: every entry of the personal store, keyed or not.
#include <ctime>
#include <vector>

#include "app/Reporter.h"
#include "app/StoreCommands.h"
#include "certs/PersonalStore.h"
#include "certs/StoreKeyCodec.h"

namespace tmrk {
namespace {

std::string ExpirationText(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm local = {};
  char text[128] = {};
  if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0) {
    return {};
  }
  return text;
}

}  // namespace

int RunStoreList(const StoreOptions&) {
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  if (entries.empty()) {
    ConsoleReporter(kInformation, "The personal store '%ls' is empty\n", {PersonalStoreDirectory()});
    return 0;
  }
  for (const StoreEntry& entry : entries) {
    const SignatureInfo info = ShownInfo(entry.certificate.get());
    const char* key = !entry.keyPath.empty()              ? (IsKeyFileEncrypted(entry.keyPath) ? "encrypted" : "yes")
                      : !entry.keyReferencePath.empty() ? "on token"
                                                        : "none";
    ConsoleReporter(kInformation, "Serial Number: %ls\n", {info.serialNumber});
    ConsoleReporter(kInformation, "Subject: %ls\n", {info.subjectName});
    ConsoleReporter(kInformation, "Issuer: %ls\n", {info.issuerName});
    ConsoleReporter(kInformation, "Expiration: %ls\n", {ExpirationText(info.validTo)});
    ConsoleReporter(kInformation, "Private key: %ls\n", {key});
    ConsoleReporter(kInformation, "Thumbprint: %ls\n\n", {entry.thumbprint});
  }
  return 0;
}

}  // namespace tmrk
