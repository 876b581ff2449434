#include "crypto/SignatureInfo.h"

#include <openssl/x509v3.h>

#include <ctime>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "certs/Certificate.h"
#include "crypto/OpenSsl.h"
#include "crypto/SignatureReader.h"

namespace tmrk {
namespace {

void AppendHex(const unsigned char* bytes, size_t count, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0x0f]);
  }
}

// The content octets of the serial's DER INTEGER, leading zero included, so
// the text matches what the certificate itself carries.
bool ReadSerial(const X509* cert, std::string* serial) {
  serial->clear();
  const ASN1_INTEGER* value = X509_get0_serialNumber(cert);
  const int length = i2d_ASN1_INTEGER(value, nullptr);
  if (length <= 0) {
    SetOpenSslError("cannot encode the serial number");
    return false;
  }
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ASN1_INTEGER(value, &out) != length) {
    SetOpenSslError("cannot encode the serial number");
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  long contentLength = 0;
  int tag = 0;
  int cls = 0;
  const int flags = ASN1_get_object(&in, &contentLength, &tag, &cls, length);
  if ((flags & 0x80) != 0 || tag != V_ASN1_INTEGER || contentLength < 0 ||
      contentLength > length - (in - reinterpret_cast<const unsigned char*>(der.data()))) {
    SetOpenSslError("cannot read the serial number");
    return false;
  }
  AppendHex(in, static_cast<size_t>(contentLength), serial);
  return true;
}

bool ReadTime(const ASN1_TIME* time, int64_t* seconds) {
  *seconds = 0;
  struct tm parts = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    SetOpenSslError("cannot read a validity time");
    return false;
  }
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

// One attribute value as UTF-8, cut at an embedded zero like the C strings
// of other builds. False when the value is no text that converts.
bool StringText(const ASN1_STRING* value, std::string* text) {
  text->clear();
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) {
    SetOpenSslError("cannot convert a name to text");
    return false;
  }
  const OpenSslBytesPtr owned(utf8);
  text->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  const size_t zero = text->find('\0');
  if (zero != std::string::npos) text->resize(zero);
  return true;
}

bool EntryText(const X509_NAME_ENTRY* entry, std::string* text) {
  return StringText(X509_NAME_ENTRY_get_data(entry), text);
}

// The first attribute of the first type in nids that the name has.
bool SimpleDisplayName(const X509_NAME* name, std::string* text) {
  text->clear();
  if (name == nullptr) return true;
  static const int kOrder[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                               NID_pkcs9_emailAddress};
  for (int nid : kOrder) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) continue;
    std::string value;
    if (!EntryText(X509_NAME_get_entry(name, index), &value)) return false;
    *text = CutToUtf16Units(value, kMaxDisplayNameUnits);
    return true;
  }
  return true;
}

bool EmailName(const X509* cert, std::string* text) {
  text->clear();
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_EMAIL) continue;
    std::string email;
    if (!StringText(name->d.rfc822Name, &email)) return false;
    *text = CutToUtf16Units(email, kMaxDisplayNameUnits);
    return true;
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_pkcs9_emailAddress, -1);
  if (index < 0) return true;
  std::string value;
  if (!EntryText(X509_NAME_get_entry(subject, index), &value)) return false;
  *text = CutToUtf16Units(value, kMaxDisplayNameUnits);
  return true;
}

// Keys of the X.500 text as other builds print them; unknown types fall
// back to OpenSSL's short name, then to the dotted identifier.
std::string AttributeKey(const ASN1_OBJECT* type) {
  struct Key {
    int nid;
    const char* text;
  };
  static const Key kKeys[] = {
      {NID_commonName, "CN"},       {NID_organizationName, "O"},
      {NID_organizationalUnitName, "OU"}, {NID_localityName, "L"},
      {NID_stateOrProvinceName, "S"}, {NID_countryName, "C"},
      {NID_pkcs9_emailAddress, "E"}, {NID_streetAddress, "STREET"},
      {NID_domainComponent, "DC"},  {NID_title, "T"},
      {NID_givenName, "G"},         {NID_surname, "SN"},
      {NID_initials, "I"},          {NID_serialNumber, "SERIALNUMBER"},
  };
  const int nid = OBJ_obj2nid(type);
  for (const Key& key : kKeys) {
    if (key.nid == nid) return key.text;
  }
  if (nid != NID_undef) {
    const char* shortName = OBJ_nid2sn(nid);
    if (shortName != nullptr) return shortName;
  }
  char dotted[128];
  const int length = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof dotted) return "OID";
  return std::string("OID.") + dotted;
}

// Quotes a value that would otherwise read ambiguously, doubling quotes.
std::string QuoteValue(const std::string& value) {
  bool quote = value.empty() || value.front() == ' ' || value.back() == ' ';
  for (char c : value) {
    if (c == ',' || c == '+' || c == '=' || c == '"' || c == '\n' || c == '<' || c == '>' ||
        c == '#' || c == ';' || c == '\r') {
      quote = true;
    }
  }
  if (!quote) return value;
  std::string quoted = "\"";
  for (char c : value) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

bool DistinguishedName(const X509_NAME* name, std::string* text) {
  text->clear();
  if (name == nullptr) return true;
  int previousSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string value;
    if (!EntryText(entry, &value)) return false;
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) text->append(set == previousSet ? " + " : "; ");
    previousSet = set;
    text->append(AttributeKey(X509_NAME_ENTRY_get_object(entry)));
    text->push_back('=');
    text->append(QuoteValue(value));
  }
  return true;
}

// The signer of a countersignature: a PKCS #9 countersignature (a bare
// SignerInfo) or a timestamp token (a signed message of its own, which brings
// its own certificates). The first attribute of either type decides.
struct Countersigner {
  std::unique_ptr<PKCS7_SIGNER_INFO, FnDeleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>> owned;
  Pkcs7Ptr token;                       // owns the signer when it came from a token
  PKCS7_SIGNER_INFO* signer = nullptr;  // borrowed from owned or token
  STACK_OF(X509)* tokenCertificates = nullptr;  // borrowed from token
};

constexpr const char* kTimestampTokenOid = "1.3.6.1.4.1.311.3.3.1";

// The DER of a SEQUENCE attribute value; false for any other type.
bool SequenceDer(const X509_ATTRIBUTE* attribute, const unsigned char** der, long* length) {
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(const_cast<X509_ATTRIBUTE*>(attribute), 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return false;
  *der = ASN1_STRING_get0_data(value->value.sequence);
  *length = ASN1_STRING_length(value->value.sequence);
  return true;
}

bool FindCountersigner(const PKCS7_SIGNER_INFO* signer, Countersigner* found) {
  const int count = sk_X509_ATTRIBUTE_num(signer->unauth_attr);
  ASN1_OBJECT* tokenType = OBJ_txt2obj(kTimestampTokenOid, 1);
  std::unique_ptr<ASN1_OBJECT, FnDeleter<ASN1_OBJECT, ASN1_OBJECT_free>> tokenOwner(tokenType);
  for (int i = 0; i < count; ++i) {
    const X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(signer->unauth_attr, i);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attribute));
    const unsigned char* der = nullptr;
    long length = 0;
    if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
      if (!SequenceDer(attribute, &der, &length)) return false;
      found->owned.reset(d2i_PKCS7_SIGNER_INFO(nullptr, &der, length));
      found->signer = found->owned.get();
      return found->signer != nullptr;
    }
    if (tokenType != nullptr && OBJ_cmp(type, tokenType) == 0) {
      if (!SequenceDer(attribute, &der, &length)) return false;
      found->token.reset(d2i_PKCS7(nullptr, &der, length));
      if (!found->token || !PKCS7_type_is_signed(found->token.get())) return false;
      STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(found->token.get());
      if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return false;
      found->signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
      found->tokenCertificates = found->token->d.sign->cert;
      return true;
    }
  }
  return false;
}

bool HasCertificate(STACK_OF(X509)* certificates, const PKCS7_ISSUER_AND_SERIAL* id) {
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* candidate = sk_X509_value(certificates, i);
    if (X509_NAME_cmp(X509_get_issuer_name(candidate), id->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(candidate), id->serial) == 0) {
      return true;
    }
  }
  return false;
}

// The countersignature half: the time of a countersignature or timestamp
// token of the signature the record was loaded from. A countersignature that
// does not decode counts as absent; one whose signer's certificate is missing
// makes the signature unreadable.
bool ReadCountersignatureTime(const CertificateContext& context, SignatureInfo* info) {
  ErrorQueueGuard guard;
  Countersigner countersigner;
  if (!FindCountersigner(context.signerInfo, &countersigner)) return true;
  STACK_OF(X509)* certificates =
      countersigner.token ? countersigner.tokenCertificates : context.certStore.get();
  if (!HasCertificate(certificates, countersigner.signer->issuer_and_serial)) return false;
  const ASN1_TYPE* time = PKCS7_get_signed_attribute(countersigner.signer, NID_pkcs9_signingTime);
  if (time == nullptr) return true;
  struct tm parts = {};
  const bool isTime = time->type == V_ASN1_UTCTIME || time->type == V_ASN1_GENERALIZEDTIME;
  if (!isTime || ASN1_TIME_to_tm(time->value.utctime, &parts) != 1) {
    TraceError(0, "cannot decode the countersignature time");
    return true;
  }
  info->countersignatureTime = static_cast<int64_t>(timegm(&parts));
  info->countersignatureTimeText = FormatLocalTimestamp(info->countersignatureTime);
  return true;
}

}  // namespace

bool CertificateFingerprint(const X509* cert, std::string* hex) {
  ErrorQueueGuard guard;
  hex->clear();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), digest, &length) != 1) {
    SetOpenSslError("cannot compute the certificate's fingerprint");
    return false;
  }
  AppendHex(digest, length, hex);
  return true;
}

std::string CutToUtf16Units(const std::string& utf8, size_t maxUnits) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const size_t charUnits = length == 4 ? 2 : 1;
    if (units + charUnits > maxUnits || length > utf8.size() - pos) break;
    units += charUnits;
    pos += length;
  }
  return utf8.substr(0, pos);
}

bool ReadCertificateFields(const X509* cert, SignatureInfo* info) {
  ErrorQueueGuard guard;
  if (cert == nullptr || info == nullptr) {
    TraceError(E_POINTER_CODE);
    return false;
  }
  if (!ReadSerial(cert, &info->serialNumber)) return false;
  if (!ReadTime(X509_get0_notAfter(cert), &info->validTo)) return false;
  if (!ReadTime(X509_get0_notBefore(cert), &info->validFrom)) return false;
  if (!SimpleDisplayName(X509_get_issuer_name(cert), &info->issuerName)) return false;
  if (!SimpleDisplayName(X509_get_subject_name(cert), &info->subjectName)) return false;
  if (!EmailName(cert, &info->subjectEmail)) return false;
  return DistinguishedName(X509_get_subject_name(cert), &info->subjectDistinguishedName);
}

bool GetSignatureInfo(const Certificate& certificate, SignatureInfo* info) {
  if (info == nullptr) return false;
  if (certificate.context == nullptr || !certificate.context->certificate) return false;
  if (!ReadCertificateFields(certificate.context->certificate.get(), info)) return false;
  if (certificate.context->signerInfo == nullptr) return true;
  return ReadCountersignatureTime(*certificate.context, info);
}

}  // namespace tmrk
