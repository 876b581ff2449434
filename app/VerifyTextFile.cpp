// The verify command on a text file: the block against the content, the
// trust line, then what the signature says about its signer, comment and
// time. Every text-file run ends with exit status 1, the valid one included.
#include "app/VerifyTextFile.h"

#include <ctime>

#include "app/Reporter.h"
#include "base/Utf.h"
#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginChecks.h"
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

int RunVerifyTextFile(const ToolOptions& options, const CommentList& comments) {
  const TextFileSigner signer(options.marker);
  const std::string& file = options.fileName;
  bool found = false;
  if (!signer.HasSignature(file, &found)) {
    ConsoleReporter(kError, "Unable to read file '%ls'\n", {file});
    return 1;
  }
  if (!found) {
    ConsoleReporter(kInformation, "The file '%ls' has no digital signature\n", {file});
    return 1;
  }
  bool valid = false;
  // The verdict is the flag alone; the call's own result also covers the
  // chain, which the trust line below speaks about.
  (void)signer.VerifyFile(file, &valid);
  if (!valid) {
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
      // The plugin signature must endorse whoever signed the block; it is
      // taken from the option alone, never from the script's own line.
      if (!options.pluginSignature.empty()) {
        valid = CheckTextFilePluginSignature(signer, pluginCertificate, file, comments,
                                             DecodeEscapedHex(options.pluginSignature));
        if (!valid) ConsoleReporter(kError, "The file '%ls' doesn't have a valid digital signature\n", {file});
      }
    }
    if (valid) ConsoleReporter(kInformation, "The file '%ls' has a valid digital signature\n", {file});
  }
  ConsoleReporter(kWarning, "The certificate used to sign the file is not trusted\n");

  Certificate signerCertificate;
  SignatureExtras extras;
  std::string label;
  int64_t time = 0;
  if (!signer.ReadSignatureDetails(file, &signerCertificate, &extras, &label, &time)) {
    ConsoleReporter(kError, "Unable to retrieve information on the digital signature\n");
    return 1;
  }
  SignatureInfo info;
  // Fields it cannot fill keep their fresh values and print as such.
  (void)GetSignatureInfo(signerCertificate, &info);
  ConsoleReporter(kInformation, " Certificate information\n");
  // Names, comment and label are the signer's words: shown, never obeyed.
  ConsoleReporter(kInformation, "\tSubject : %ls\n", {PrintableText(info.subjectName)});
  ConsoleReporter(kInformation, "\tIssuer : %ls\n", {PrintableText(info.issuerName)});
  ConsoleReporter(kInformation, "\tSerial Number : %ls\n", {info.serialNumber});
  ConsoleReporter(kInformation, "\tExpiration : %ls\n", {FormatExpiration(info.validTo)});
  PrintIfPresent("\tComment : %ls\n", extras.comment);
  PrintIfPresent("\tTimestamp : %ls\n", extras.timeText);
  if (!label.empty()) ConsoleReporter(kInformation, "\tTime Server : %ls\n", {PrintableText(label)});
  return 1;
}

}  // namespace tmrk
