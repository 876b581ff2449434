#include "app/StoreTool.h"

#include "app/Reporter.h"
#include "app/StoreCommands.h"
#include "app/Version.h"
#include "base/LastError.h"
#include "certs/PersonalStore.h"

namespace tmrk {
namespace {

void PrintStoreUsage() {
  static const char* const kLines[] = {
      "Usage: tmrkstore <command> [arguments]\n",
      "  Manages the personal certificate store of TmrkSignTool:\n",
      "  %ls\n\n",
      "  import <file> [-passfile <path>] [-protect [-keypassfile <path>]]\n",
      "\tAdds the certificate of a PFX file with its private key, and the file's\n",
      "\tother certificates without keys; a DER certificate file adds the\n",
      "\tcertificate alone. The PFX password is the first line of the -passfile\n",
      "\tfile, or is asked for when standard input is a terminal. The key file is\n",
      "\treadable by you only; -protect also encrypts it with a key password\n",
      "\t(first line of -keypassfile, or asked for twice), which signing then\n",
      "\tneeds through -pass or -passfile.\n",
      "  import-ref <certificate file> <key URI>\n",
      "\tAdds a DER or PEM certificate whose private key stays on a token, named\n",
      "\tby a pkcs11: URI; signing with -certser then asks the token to sign,\n",
      "\twith the PIN from -pass or -passfile. The URI is kept, never a PIN.\n",
      "  list\n",
      "\tShows every entry with its serial number, names, expiration and key.\n",
      "  delete <serial number>\n",
      "\tRemoves the entries with this serial number, private keys included.\n",
      "  help\n",
      "\tShows this text.\n",
      "  version\n",
      "\tShows the version.\n",
  };
  const std::string store = PersonalStoreDirectory();
  for (const char* line : kLines) {
    ConsoleReporter(kInformation, line, {store.empty() ? "(no home directory)" : store});
  }
}

int RunStoreHelp(const StoreOptions&) {
  PrintStoreUsage();
  return 0;
}

int RunStoreVersion(const StoreOptions&) {
  ConsoleReporter(kInformation, "tmrkstore version %ls\n", {kVersionText});
  return 0;
}

using StoreFlow = int (*)(const StoreOptions&);

// Indexed by StoreCommand.
constexpr StoreFlow kStoreFlows[] = {&RunStoreHelp,          &RunStoreVersion, &RunStoreImport,
                                     &RunStoreImportReference, &RunStoreList,    &RunStoreDelete};

}  // namespace

SignatureInfo ShownInfo(const X509* cert) {
  SignatureInfo info;
  (void)ReadCertificateFields(cert, &info);  // an unreadable field prints empty
  return info;
}

void ReportImported(const std::string& shownName, const X509* cert) {
  const SignatureInfo info = ShownInfo(cert);
  ConsoleReporter(kInformation, "Imported '%ls' into the personal store\n", {shownName});
  ConsoleReporter(kInformation, "Serial Number: %ls\n", {info.serialNumber});
  ConsoleReporter(kInformation, "Subject: %ls\n", {info.subjectName});
  ConsoleReporter(kInformation, "Issuer: %ls\n", {info.issuerName});
}

int RunStoreTool(const std::vector<std::string>& args) {
  ClearLastError();
  StoreOptions options;
  ArgumentStop stop;
  if (!ParseStoreArguments(args, &options, &stop)) {
    ClearLastError();
    ConsoleReporter(kError, stop.format, {stop.argument});
    PrintStoreUsage();
    return 1;
  }
  return kStoreFlows[static_cast<size_t>(options.command)](options);
}

}  // namespace tmrk
