#include <vector>

#include "app/Commands.h"
#include "app/Reporter.h"
#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"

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

}  // namespace

int RunInfo(const ToolOptions& options, const CommentList&) {
  if (!options.certificateFile.empty() && !options.pluginCertificateFile.empty()) {
    return ReportNotAvailable("Computing a plugin signature");
  }
  if (options.certlist) return ListCertificates();
  ConsoleReporter(kError, "Missing argument(s) to user command '%ls' \n",
                  {CommandName(UserCommand::info)});
  PrintUsage();
  return 1;
}

}  // namespace tmrk
