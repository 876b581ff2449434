#include "crypto/Authenticode.h"

#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "base/LastError.h"
#include "crypto/AuthenticodeChain.h"
#include "crypto/AuthenticodeHash.h"
#include "crypto/AuthenticodeSignerInfo.h"
#include "crypto/AuthenticodeTimestamp.h"
#include "crypto/OpenSsl.h"
#include "pe/PeImage.h"

namespace tmrk {
namespace {

void FreeX509StackShallow(STACK_OF(X509)* s) { sk_X509_free(s); }
using X509StackViewPtr = std::unique_ptr<STACK_OF(X509), FnDeleter<STACK_OF(X509), FreeX509StackShallow>>;

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kSpcPeImageDataOid = "1.3.6.1.4.1.311.2.1.15";

// The verdict for an image that carries a signature which cannot be
// evaluated: TRUST_E_NOSIGNATURE with a last error that names the fault.
TrustVerdict Unreadable(uint32_t lastError) { return {kTrustNoSignature, lastError}; }

bool SameObject(const ASN1_OBJECT* object, const char* oid) {
  const Asn1ObjectPtr expected(OBJ_txt2obj(oid, 1));
  return object != nullptr && expected && OBJ_cmp(object, expected.get()) == 0;
}

// The certificate, among those the signed data carries, that its one signer
// names by issuer and serial number; borrowed from the signed data. Null
// when there is not exactly one signer or its certificate is not there.
X509* CarriedSigner(PKCS7* signedData) {
  X509StackViewPtr signerCerts(PKCS7_get0_signers(signedData, nullptr, 0));
  if (!signerCerts || sk_X509_num(signerCerts.get()) != 1) return nullptr;
  return sk_X509_value(signerCerts.get(), 0);
}

// One DER header at *p within [*p, end): a definite-length SEQUENCE whose
// contents fit. On success *p is at the contents and *length their size.
bool EnterSequence(const unsigned char** p, const unsigned char* end, long* length) {
  int tag = 0;
  int cls = 0;
  const int ret = ASN1_get_object(p, length, &tag, &cls, end - *p);
  return (ret & 0x80) == 0 && ret == V_ASN1_CONSTRUCTED && cls == V_ASN1_UNIVERSAL && tag == V_ASN1_SEQUENCE;
}

struct IndirectData {
  const unsigned char* signedBytes = nullptr;  // the contents the signature's digest covers
  size_t signedSize = 0;
  const EVP_MD* md = nullptr;
  std::string digest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type OID, value ANY
// OPTIONAL }, messageDigest DigestInfo }, for a PE image. The signature
// covers its contents without the outer SEQUENCE header.
TrustVerdict ParseIndirectData(PKCS7* signedData, IndirectData* out) {
  PKCS7* content = signedData->d.sign->contents;
  if (content == nullptr || !SameObject(content->type, kSpcIndirectDataOid)) {
    return Unreadable(kUnexpectedMessageType);
  }
  const ASN1_TYPE* value = content->d.other;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) {
    return Unreadable(kAsn1BadTag);
  }
  const unsigned char* p = value->value.sequence->data;
  const unsigned char* end = p + value->value.sequence->length;
  long length = 0;
  if (!EnterSequence(&p, end, &length) || length != end - p) return Unreadable(kAsn1BadTag);
  out->signedBytes = p;
  out->signedSize = static_cast<size_t>(length);

  long dataLength = 0;
  if (!EnterSequence(&p, end, &dataLength)) return Unreadable(kAsn1BadTag);
  const unsigned char* dataEnd = p + dataLength;
  Asn1ObjectPtr type(d2i_ASN1_OBJECT(nullptr, &p, dataLength));
  if (!type || !SameObject(type.get(), kSpcPeImageDataOid)) return Unreadable(kUnexpectedMessageType);
  p = dataEnd;
  X509SigPtr digestInfo(d2i_X509_SIG(nullptr, &p, end - p));
  if (!digestInfo || p != end) return Unreadable(kAsn1BadTag);
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digestInfo.get(), &algorithm, &digest);
  switch (OBJ_obj2nid(algorithm->algorithm)) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      out->md = EVP_get_digestbyobj(algorithm->algorithm);
      break;
    default:
      return Unreadable(kBadAlgorithm);
  }
  if (out->md == nullptr) return Unreadable(kBadAlgorithm);
  out->digest.assign(reinterpret_cast<const char*>(digest->data), static_cast<size_t>(digest->length));
  return {kTrustSuccess, 0};
}

// The signer's digest algorithm must be one the signed data lists, and its
// authenticated attributes must name the indirect data as the content and
// carry its digest; the signature covers them.
bool VerifySignerSignature(PKCS7* signedData, PKCS7_SIGNER_INFO* signer, X509* signerCert,
                           const IndirectData& data) {
  const STACK_OF(X509_ALGOR)* listed = signedData->d.sign->md_algs;
  bool isListed = false;
  for (int i = 0; i < sk_X509_ALGOR_num(listed); ++i) {
    isListed = isListed || OBJ_cmp(sk_X509_ALGOR_value(listed, i)->algorithm, signer->digest_alg->algorithm) == 0;
  }
  if (!isListed || sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(signer)) <= 0) return false;
  const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
  if (contentType == nullptr || contentType->type != V_ASN1_OBJECT ||
      !SameObject(contentType->value.object, kSpcIndirectDataOid)) {
    return false;
  }
  return VerifySignedAttributes(
      signer, signerCert, std::string_view(reinterpret_cast<const char*>(data.signedBytes), data.signedSize));
}

}  // namespace

// How each outcome of the check is reduced to what the platform's trust
// verification answers for it:
//
// | outcome                                                  | result                      | last error                   |
// |----------------------------------------------------------|-----------------------------|------------------------------|
// | the file cannot be opened                                | ERROR_FILE_NOT_FOUND        |                              |
// | not a PE32 or PE32+ image                                | TRUST_E_SUBJECT_FORM_UNKNOWN|                              |
// | no certificate table                                     | TRUST_E_NOSIGNATURE         | TRUST_E_NOSIGNATURE          |
// | table outside the file or over the headers, damaged      | TRUST_E_NOSIGNATURE         | ERROR_INVALID_DATA           |
// |   entries, first entry no revision-2 PKCS #7 entry       |                             |                              |
// | PKCS #7 that does not decode, or not signed data         | TRUST_E_NOSIGNATURE         | CRYPT_E_ASN1_BADTAG          |
// | not exactly one signer, content not SpcIndirectDataContent| TRUST_E_NOSIGNATURE        | CRYPT_E_UNEXPECTED_MSG_TYPE  |
// |   for a PE image                                         |                             |                              |
// | image digest algorithm other than SHA-1/256/384/512, or  | TRUST_E_NOSIGNATURE         | NTE_BAD_ALGID                |
// |   not the signer's digest algorithm                      |                             |                              |
// | the image cannot be read while hashing                   | TRUST_E_NOSIGNATURE         | ERROR_READ_FAULT             |
// | image hash differs from the signed digest                | TRUST_E_BAD_DIGEST          |                              |
// | signer certificate not in the signature                  | TRUST_E_NO_SIGNER_CERT      |                              |
// | authenticated attributes missing or wrong, their digest  | TRUST_E_BAD_DIGEST          |                              |
// |   differs, or the signature over them fails              |                             |                              |
// | a timestamp is present but does not verify               | TRUST_E_TIME_STAMP          |                              |
// | chain: a certificate's signature fails                   | TRUST_E_CERT_SIGNATURE      |                              |
// | chain: ends in a root that is not trusted                | CERT_E_UNTRUSTEDROOT        |                              |
// | chain: an issuer cannot be found                         | CERT_E_CHAINING             |                              |
// | chain: a certificate is outside its validity at the      | CERT_E_EXPIRED              |                              |
// |   present time, or at the timestamp's time when stamped  |                             |                              |
// | chain: a CA without CA rights or past its path length    | TRUST_E_BASIC_CONSTRAINTS   |                              |
// | chain: any other fault                                   | TRUST_E_FAIL                |                              |
// | a certificate of the chain names extended key usages     | CERT_E_WRONG_USAGE          |                              |
// |   without code signing, or the signer's key usage         |                             |                              |
// |   excludes signatures                                    |                             |                              |
// | everything holds                                         | success (0)                 |                              |
//
// The chain faults are reported in the order of the rows. Explicit distrust,
// TRUST_E_SUBJECT_NOT_TRUSTED and CRYPT_E_SECURITY_SETTINGS come from local
// policy that this system does not have; they keep their rows in the state
// table below and never arise.
TrustVerdict ReadImageSignature(const std::string& path, ImageSignature* signature) {
  ErrorQueueGuard guard;
  signature->signedData.reset();
  if (!signature->file.Open(path)) return {kFileNotFound, 0};
  if (!ReadPeHeaders(signature->file, &signature->headers)) return {kTrustSubjectFormUnknown, 0};
  if (!ReadCertificateTable(signature->file, signature->headers, &signature->table)) return Unreadable(kInvalidData);
  if (!signature->table.present) return Unreadable(kTrustNoSignature);
  const WinCertificate& entry = signature->table.entries.front();
  if (entry.revision != kWinCertRevision2 || entry.type != kWinCertTypePkcsSignedData) {
    return Unreadable(kInvalidData);
  }
  std::string der;
  if (!signature->file.ReadAt(entry.DataOffset(), entry.DataSize(), &der)) return Unreadable(kInvalidData);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr decoded(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!decoded || !PKCS7_type_is_signed(decoded.get()) || decoded->d.sign == nullptr) {
    return Unreadable(kAsn1BadTag);
  }
  signature->signedData = std::move(decoded);
  return {kTrustSuccess, 0};
}

TrustVerdict VerifyImageIntegrity(const ImageSignature& signature, X509** signerCert) {
  ErrorQueueGuard guard;
  *signerCert = nullptr;
  PKCS7* signedData = signature.signedData.get();
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signedData);
  if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) return Unreadable(kUnexpectedMessageType);
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);

  IndirectData data;
  if (const TrustVerdict parsed = ParseIndirectData(signedData, &data); parsed.result != kTrustSuccess) {
    return parsed;
  }
  // One algorithm for the image digest and the signer's digest: otherwise a
  // strong signature could vouch for a weak image digest.
  if (OBJ_obj2nid(signer->digest_alg->algorithm) != EVP_MD_get_type(data.md)) return Unreadable(kBadAlgorithm);
  std::string imageHash;
  if (!ComputeImageHash(signature.file, signature.headers, signature.table, data.md, &imageHash)) {
    return Unreadable(kReadFault);
  }
  if (imageHash != data.digest) return {kTrustBadDigest, 0};

  X509* cert = CarriedSigner(signedData);
  if (cert == nullptr) return {kTrustNoSignerCert, 0};
  if (!VerifySignerSignature(signedData, signer, cert, data)) return {kTrustBadDigest, 0};
  *signerCert = cert;
  return {kTrustSuccess, 0};
}

TrustVerdict VerifyAuthenticode(const std::string& path) { return VerifyAuthenticode(path, nullptr); }

TrustVerdict VerifyAuthenticode(const std::string& path, ExecutableSignatureDetails* details) {
  ErrorQueueGuard guard;
  ExecutableSignatureDetails unwanted;
  ExecutableSignatureDetails& seen = details != nullptr ? *details : unwanted;
  seen = ExecutableSignatureDetails();
  ImageSignature signature;
  X509* signerCert = nullptr;
  const TrustVerdict read = ReadImageSignature(path, &signature);
  // Only a missing file, no image or no certificate table mean that nothing
  // is there; a table or signature that cannot be read is a damaged one.
  seen.signaturePresent =
      !(read.result == kFileNotFound || read.result == kTrustSubjectFormUnknown || read.lastError == kTrustNoSignature);
  if (read.result != kTrustSuccess) return read;
  if (details != nullptr) seen.signer = ShareCertificate(CarriedSigner(signature.signedData.get()));
  if (const TrustVerdict intact = VerifyImageIntegrity(signature, &signerCert); intact.result != kTrustSuccess) {
    return intact;
  }
  seen.intact = true;
  PKCS7* signedData = signature.signedData.get();
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signedData), 0);
  int64_t stampedAt = 0;
  const TimestampOutcome stamp = VerifySignerTimestamp(signedData, signer, &stampedAt);
  if (stamp == TimestampOutcome::invalid) return {kTrustTimeStamp, 0};
  const uint32_t chain = VerifyAuthenticodeChain(signerCert, signedData->d.sign->cert,
                                                 stamp == TimestampOutcome::valid ? &stampedAt : nullptr,
                                                 XKU_CODE_SIGN);
  return {chain, 0};
}

// The state of each answer, as the system defines it.
ExecutableSignatureState StateFromTrustVerdict(const TrustVerdict& verdict) {
  switch (verdict.result) {
    case kTrustSuccess:
      return ExecutableSignatureState::Valid;
    case kTrustNoSignature:
      switch (verdict.lastError) {
        case kTrustNoSignature:
        case kTrustSubjectFormUnknown:
        case kTrustProviderUnknown:
          return ExecutableSignatureState::NotSigned;
        default:
          return ExecutableSignatureState::Invalid;
      }
    case kTrustBadDigest:
      return ExecutableSignatureState::Invalid;
    case kTrustUntrustedRoot:
    case kTrustExplicitDistrust:
    case kTrustSubjectNotTrusted:
    case kTrustSecuritySettings:
      return ExecutableSignatureState::UntrustedRoot;
    default:
      return ExecutableSignatureState::NotSigned;
  }
}

void SetLastErrorFromVerdict(const TrustVerdict& verdict) {
  const uint32_t code = TrustVerdictCode(verdict);
  SetLastErrorInfo(code, TrustCodeText(code));
}

uint32_t TrustVerdictCode(const TrustVerdict& verdict) {
  return verdict.result == kTrustNoSignature && verdict.lastError != 0 ? verdict.lastError : verdict.result;
}

const char* TrustCodeText(uint32_t code) {
  switch (code) {
    case kTrustSuccess: return "";
    case kTrustNoSignature: return "The image carries no signature";
    case kTrustSubjectFormUnknown: return "The file is not a PE32 or PE32+ image";
    case kTrustBadDigest: return "The signature does not match the image";
    case kTrustUntrustedRoot: return "The signer's chain ends in a root that is not trusted";
    case kTrustExpired: return "A certificate of the signer's chain is outside its validity period";
    case kTrustChaining: return "The signer's chain cannot be built to a trusted root";
    case kTrustWrongUsage: return "The signer's certificate is not valid for code signing";
    case kTrustCertSignature: return "A certificate's signature in the signer's chain does not verify";
    case kTrustBasicConstraints: return "A certificate of the signer's chain breaks its basic constraints";
    case kTrustNoSignerCert: return "The signer's certificate is not in the signature";
    case kTrustTimeStamp: return "The signature's timestamp does not verify";
    case kTrustFail: return "The signer's chain is not trusted";
    case kFileNotFound: return "The file cannot be opened";
    case kInvalidData: return "The certificate table of the image is damaged";
    case kReadFault: return "The image cannot be read";
    case kAsn1BadTag: return "The signature in the image cannot be decoded";
    case kUnexpectedMessageType: return "The signature in the image is no Authenticode signature";
    case kBadAlgorithm: return "The image digest algorithm is not supported";
    default: return "Trust verification failed";
  }
}

}  // namespace tmrk
