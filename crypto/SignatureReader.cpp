#include "crypto/SignatureReader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/SignatureInfo.h"

namespace tmrk {
namespace {

bool IsSpace(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }
bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// A decimal number the way the C library's base-10 conversions read one:
// leading white space, an optional sign, then digits, saturating at the
// 32-bit limits. Without digits nothing is consumed and false is returned.
bool ReadDecimal(const std::u16string_view text, size_t* pos, int64_t* value) {
  size_t at = *pos;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  if (at >= text.size() || !IsDigit(text[at])) return false;
  int64_t magnitude = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    if (magnitude <= INT32_MAX) magnitude = magnitude * 10 + (text[at] - u'0');
  }
  *value = negative ? (magnitude > int64_t{INT32_MAX} + 1 ? INT32_MIN : -magnitude)
                    : (magnitude > INT32_MAX ? INT32_MAX : magnitude);
  *pos = at;
  return true;
}

bool SameIssuerAndSerial(X509* certificate, const PKCS7_ISSUER_AND_SERIAL* id) {
  return X509_NAME_cmp(X509_get_issuer_name(certificate), id->issuer) == 0 &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), id->serial) == 0;
}

}  // namespace

SignatureExtras ParseExtrasBytes(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  SignatureExtras extras;
  size_t pos = 0;
  int64_t count = 0;
  if (!ReadDecimal(text, &pos, &count)) count = 0;
  if (pos < text.size()) ++pos;  // the ";" or whatever stands there
  if (count > 0) {
    const size_t take = std::min<size_t>(static_cast<size_t>(count), text.size() - pos);
    extras.timeText = text.substr(pos, take);
    pos += take;
  }
  extras.comment = text.substr(pos);
  return extras;
}

bool ReadMessageSigner(CertificateContext* context, Pkcs7Ptr message) {
  ErrorQueueGuard guard;
  if (context == nullptr || !context->certStore || !message) return false;
  context->message = std::move(message);
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(context->message.get());
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return false;
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  context->signerInfo = signer;
  for (int i = 0; i < sk_X509_num(context->certStore.get()); ++i) {
    X509* candidate = sk_X509_value(context->certStore.get(), i);
    if (SameIssuerAndSerial(candidate, signer->issuer_and_serial)) {
      if (X509_up_ref(candidate) != 1) return false;
      context->certificate.reset(candidate);
      break;
    }
  }
  if (!context->certificate) return false;

  STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) < 1) return true;
  // The first value of the first attribute, whatever its type, holds the extras.
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(attributes, 0), 0);
  if (value == nullptr || value->type != V_ASN1_OCTET_STRING) return true;
  const ASN1_OCTET_STRING* octets = value->value.octet_string;
  context->extras = ParseExtrasBytes(std::string(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)), ASN1_STRING_length(octets)));
  return true;
}

bool LoadSignature(CertificateContext* context, const std::string& signature) {
  ErrorQueueGuard guard;
  if (context == nullptr || signature.empty()) return false;
  const auto* begin = reinterpret_cast<const unsigned char*>(signature.data());
  const unsigned char* cursor = begin;
  Pkcs7Ptr message(d2i_PKCS7(nullptr, &cursor, static_cast<long>(signature.size())));
  // Bytes after the DER mean the block was damaged, not padded.
  if (!message || static_cast<size_t>(cursor - begin) != signature.size() ||
      !PKCS7_type_is_signed(message.get()) || message->d.sign == nullptr) {
    return false;
  }
  STACK_OF(X509)* carried = message->d.sign->cert;
  context->certStore.reset(carried != nullptr ? X509_chain_up_ref(carried) : sk_X509_new_null());
  if (!context->certStore) return false;
  return ReadMessageSigner(context, std::move(message));
}

bool OpenSignature(Certificate* certificate, const std::string& signature) {
  if (certificate == nullptr || !certificate->empty()) return false;
  auto context = std::make_unique<CertificateContext>();
  if (!LoadSignature(context.get(), signature)) return false;
  certificate->context = std::move(context);
  return true;
}

bool ReadSignature(const std::string& signature, Certificate* certificate,
                   SignatureExtras* extras) {
  if (signature.empty() || certificate == nullptr || extras == nullptr) {
    TraceError(E_INVALIDARG_CODE, "no signature to read");
    return false;
  }
  if (!OpenSignature(certificate, signature)) return false;
  SignatureInfo scratch;
  if (!GetSignatureInfo(*certificate, &scratch)) return false;
  *extras = certificate->context->extras;
  return true;
}

std::string FormatLocalTimestamp(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  std::tm local{};
  if (localtime_r(&value, &local) == nullptr) return {};
  char text[80];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
  return static_cast<int64_t>(fileTime / 10000000u) - 11644473600LL;
}

void ParseSigningTime(const std::u16string& timeText, std::u16string* label, int64_t* time) {
  label->clear();
  int64_t fields[6] = {};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= timeText.size() || timeText[pos] != u'/') return;
      ++pos;
    }
    if (!ReadDecimal(timeText, &pos, &fields[i])) return;
  }
  // The offsets are taken in 64 bits and held to int: a month of INT_MIN
  // from a foreign signature must not overflow on the way to timegm.
  const auto toInt = [](int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
  };
  std::tm utc{};
  utc.tm_mon = toInt(fields[0] - 1);
  utc.tm_mday = static_cast<int>(fields[1]);
  utc.tm_year = toInt(fields[2] - 1900);
  utc.tm_hour = static_cast<int>(fields[3]);
  utc.tm_min = static_cast<int>(fields[4]);
  utc.tm_sec = static_cast<int>(fields[5]);
  utc.tm_isdst = 0;
  *time = static_cast<int64_t>(timegm(&utc));
  const size_t slash = timeText.rfind(u'/');
  if (slash != std::u16string::npos) *label = timeText.substr(slash + 1);
}

}  // namespace tmrk
