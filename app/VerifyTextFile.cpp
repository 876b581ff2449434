// The verify command on a text file: the block against the content, the
// trust line, then what the signature says about its signer, comment and
// time. Every text-file run ends with exit status 1, the valid one included.
#include "app/VerifyTextFile.h"

#include <ctime>

#include "app/Reporter.h"
#include "base/Utf.h"
#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

// The locale's date and time ("%c") of a validity end, in local time.
std::string FormatExpiration(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  std::tm local{};
  char text[256];
  if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0) {
    return {};
  }
  return text;
}

// Prints one line of the information block when its text is non-empty. Text
// that is not well-formed UTF-16 (only a signature made elsewhere can carry
// it) cannot be shown and is left out.
void PrintIfPresent(std::string_view format, const std::u16string& text) {
  std::string utf8;
  if (!text.empty() && Utf16ToUtf8(text, &utf8)) {
    ConsoleReporter(kInformation, format, {PrintableText(utf8)});
  }
}

}  // namespace

int RunVerifyTextFile(const ToolOptions& options, const CommentList&) {
  const TextFileSigner signer(options.marker);
  const std::string& file = options.fileName;
  // One search for the block and one reading of it serve every line below.
  SignatureCheck check;
  if (!signer.CheckSignature(file, &check)) {
    ConsoleReporter(kError, "Unable to read file '%ls'\n", {file});
    return 1;
  }
  if (!check.found) {
    ConsoleReporter(kInformation, "The file '%ls' has no digital signature\n", {file});
    return 1;
  }
  // The verdict is the flag alone; the chain, which check.trusted also
  // covers, is what the trust line below speaks about.
  if (!check.valid) {
    ConsoleReporter(kWarning,
                    "The file '%ls' does not have a valid digital signature\n  [file content might "
                    "have been altered since the signature was applied]\n",
                    {file});
  } else {
    if (!options.certificateFile.empty()) {
      Certificate pluginCertificate;
      if (!LoadFromFile(&pluginCertificate, options.certificateFile, nullptr)) {
        ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {options.certificateFile});
        return 1;
      }
      if (!options.pluginSignature.empty()) return ReportNotAvailable("Plugin signature checking");
    }
    ConsoleReporter(kInformation, "The file '%ls' has a valid digital signature\n", {file});
  }
  ConsoleReporter(kWarning, "The certificate used to sign the file is not trusted\n");

  if (!check.detailsRead) {
    ConsoleReporter(kError, "Unable to retrieve information on the digital signature\n");
    return 1;
  }
  SignatureInfo info;
  // Fields it cannot fill keep their fresh values and print as such.
  (void)GetSignatureInfo(check.signer, &info);
  ConsoleReporter(kInformation, " Certificate information\n");
  // Names, comment and label are the signer's words: shown, never obeyed.
  ConsoleReporter(kInformation, "\tSubject : %ls\n", {PrintableText(info.subjectName)});
  ConsoleReporter(kInformation, "\tIssuer : %ls\n", {PrintableText(info.issuerName)});
  ConsoleReporter(kInformation, "\tSerial Number : %ls\n", {info.serialNumber});
  ConsoleReporter(kInformation, "\tExpiration : %ls\n", {FormatExpiration(info.validTo)});
  PrintIfPresent("\tComment : %ls\n", check.extras.comment);
  PrintIfPresent("\tTimestamp : %ls\n", check.extras.timeText);
  if (!check.label.empty()) {
    ConsoleReporter(kInformation, "\tTime Server : %ls\n", {PrintableText(check.label)});
  }
  return 1;
}

}  // namespace tmrk
