// A detached signature as a signature block carries it: the DER is read
// into a record with its signer, certificate information and extras, the
// extras' time text is split, and the signature is checked against fixed
// content, as verify does with a block it found. The same bytes also go
// through the extras parser on their own.
#include <cstdint>
#include <string>
#include <string_view>

#include "certs/Certificate.h"
#include "crypto/DetachedVerify.h"
#include "crypto/SignatureInfo.h"
#include "crypto/SignatureReader.h"
#include "fuzz/FuzzSupport.h"

using namespace tmrk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TrustFixtureRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)ParseExtrasBytes(bytes);

  Certificate certificate;
  SignatureExtras extras;
  if (ReadSignature(bytes, &certificate, &extras)) {
    SignatureInfo info;
    (void)GetSignatureInfo(certificate, &info);
    std::u16string label;
    int64_t time = 0;
    ParseSigningTime(extras.timeText, &label, &time);
  }

  bool valid = false;
  const ContentSource content = [](const ContentSink& sink) { return sink("@echo off\r\n"); };
  (void)VerifyDetached(content, bytes, &valid);
  return 0;
}
