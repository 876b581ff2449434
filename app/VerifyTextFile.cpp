// The verify command on a text file: the block against the content, the
// trust line, then what the signature says about its signer, comment and
// time.
#include "app/VerifyTextFile.h"

#include <climits>
#include <clocale>
#include <ctime>

#include "app/Reporter.h"
#include "base/Utf.h"
#include "certs/Certificate.h"
#include "crypto/SignatureReader.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginChecks.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

// The locale's date and time ("%c") of a validity end, in local time.
std::string FormatExpiration(int64_t seconds) {
  // The user's locale, which the console reporter has set by the time the
  // line is printed.
  std::setlocale(LC_ALL, "");
  const time_t value = static_cast<time_t>(seconds);
  std::tm local{};
  char text[256];
  if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0) {
    return {};
  }
  return text;
}

// Text that is not well-formed UTF-16 (only a signature made elsewhere can
// carry it) cannot be shown and reads as empty.
std::string ShownText(const std::u16string& text) {
  std::string utf8;
  if (!Utf16ToUtf8(text, &utf8)) utf8.clear();
  return utf8;
}

// Says one line of the information block when its text is non-empty.
void SayIfPresent(Transcript* say, std::string_view format, const std::string& text) {
  if (!text.empty()) say->Say(kInformation, format, PrintableText(text));
}

// The signing time, and whether the time text held one at all: a signature
// made elsewhere may carry none.
SigningTimeFindings SigningTimeOf(const SignatureExtras& extras, const std::string& label) {
  SigningTimeFindings time{ShownText(extras.timeText), std::nullopt, label};
  std::u16string ignored;
  int64_t seconds = INT64_MIN;
  ParseSigningTime(extras.timeText, &ignored, &seconds);
  if (seconds != INT64_MIN) time.seconds = seconds;
  return time;
}

// The signer's chain, with the signature's certificates as extra material.
// No status when no chain could be built at all.
void JudgeSignerChain(const Certificate& signer, VerifyFindings* found) {
  uint32_t status = 0;
  found->trusted = CheckValidity(signer, &status);
  if (found->trusted || status != 0) found->chainStatus = status;
}

}  // namespace

void EvaluateTextFile(const ToolOptions& options, const CommentList& comments, VerifyFindings* found) {
  const TextFileSigner signer(options.marker);
  const std::string& file = options.fileName;
  Transcript& say = found->transcript;
  found->textStatus = 1;
  // One search for the block and one reading of it serve every line below.
  SignatureCheck check;
  if (!signer.CheckSignature(file, &check)) {
    say.Say(kError, "Unable to read file '%ls'\n", file);
    found->unusable = true;
    return;
  }
  if (!check.found) {
    say.Say(kInformation, "The file '%ls' has no digital signature\n", file);
    return;
  }
  found->isSigned = true;
  if (!options.certificateFile.empty()) found->plugin = PluginFindings{};
  // The verdict is the flag alone; the chain, which check.trusted also
  // covers, is what the trust line below speaks about.
  bool valid = check.valid;
  found->intact = valid;
  if (!valid) {
    say.Say(kWarning,
            "The file '%ls' does not have a valid digital signature\n  [file content might "
            "have been altered since the signature was applied]\n",
            file);
  } else {
    if (!options.certificateFile.empty()) {
      Certificate pluginCertificate;
      if (!LoadFromFile(&pluginCertificate, options.certificateFile, nullptr)) {
        say.Say(kError, "Unable to load certificate '%ls'\n", options.certificateFile);
        found->unusable = true;
        return;
      }
      // The plugin signature must endorse whoever signed the block; it is
      // taken from the option alone, never from the script's own line.
      if (!options.pluginSignature.empty()) {
        valid = check.detailsRead && CheckSignerPluginSignature(pluginCertificate, check.signer, comments,
                                                                DecodeEscapedHex(options.pluginSignature));
        found->plugin = PluginFindings{true, valid};
        if (!valid) say.Say(kError, "The file '%ls' doesn't have a valid digital signature\n", file);
      }
    }
    if (valid) say.Say(kInformation, "The file '%ls' has a valid digital signature\n", file);
  }
  say.Say(kWarning, "The certificate used to sign the file is not trusted\n");

  if (!check.detailsRead) {
    say.Say(kError, "Unable to retrieve information on the digital signature\n");
    return;
  }
  found->signer = DescribeSigner(check.signer.context->certificate.get());
  found->comment = ShownText(check.extras.comment);
  if (!check.extras.timeText.empty()) found->signingTime = SigningTimeOf(check.extras, check.label);

  // The usual lines always call the signer untrusted; the report judges
  // the chain for real, at the present time.
  if (options.json) JudgeSignerChain(check.signer, found);

  const SignatureInfo& info = found->signer->info;
  say.Say(kInformation, " Certificate information\n");
  // Names, comment and label are the signer's words: shown, never obeyed.
  say.Say(kInformation, "\tSubject : %ls\n", PrintableText(info.subjectName));
  say.Say(kInformation, "\tIssuer : %ls\n", PrintableText(info.issuerName));
  say.Say(kInformation, "\tSerial Number : %ls\n", info.serialNumber);
  say.Say(kInformation, "\tExpiration : %ls\n", FormatExpiration(info.validTo));
  SayIfPresent(&say, "\tComment : %ls\n", *found->comment);
  SayIfPresent(&say, "\tTimestamp : %ls\n", ShownText(check.extras.timeText));
  SayIfPresent(&say, "\tTime Server : %ls\n", check.label);
}

}  // namespace tmrk
