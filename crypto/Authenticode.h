// The Authenticode check of a PE32 or PE32+ image, done on OpenSSL where no
// platform trust service exists. VerifyAuthenticode reduces every outcome to
// the result code (and last error) that the Windows trust service gives for
// it; StateFromTrustVerdict maps those codes to ExecutableSignatureState with
// the system's fixed table. Both tables are in Authenticode.cpp.
//
// The check reads the file and never changes it, prints nothing and writes
// nothing to the trace; every failure, a missing file included, is a
// verdict. Trusted roots are OpenSSL's default verify paths (SSL_CERT_FILE,
// SSL_CERT_DIR).
#pragma once

#include <cstdint>
#include <string>

#include "crypto/ExecutableSignature.h"
#include "crypto/OpenSsl.h"
#include "pe/PeImage.h"

namespace tmrk {

// Result codes of the platform's trust verification, and the last-error
// values that go with TRUST_E_NOSIGNATURE.
inline constexpr uint32_t kTrustSuccess = 0;
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;          // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;   // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr uint32_t kTrustProviderUnknown = 0x800B0001;      // TRUST_E_PROVIDER_UNKNOWN
inline constexpr uint32_t kTrustBadDigest = 0x80096010;            // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kTrustExplicitDistrust = 0x800B0111;     // TRUST_E_EXPLICIT_DISTRUST
inline constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;    // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr uint32_t kTrustSecuritySettings = 0x80092026;     // CRYPT_E_SECURITY_SETTINGS
inline constexpr uint32_t kTrustExpired = 0x800B0101;              // CERT_E_EXPIRED
inline constexpr uint32_t kTrustChaining = 0x800B010A;             // CERT_E_CHAINING
inline constexpr uint32_t kTrustWrongUsage = 0x800B0110;           // CERT_E_WRONG_USAGE
inline constexpr uint32_t kTrustCertSignature = 0x80096004;        // TRUST_E_CERT_SIGNATURE
inline constexpr uint32_t kTrustBasicConstraints = 0x80096019;     // TRUST_E_BASIC_CONSTRAINTS
inline constexpr uint32_t kTrustNoSignerCert = 0x80096002;         // TRUST_E_NO_SIGNER_CERT
inline constexpr uint32_t kTrustTimeStamp = 0x80096005;            // TRUST_E_TIME_STAMP
inline constexpr uint32_t kTrustFail = 0x800B010B;                 // TRUST_E_FAIL
inline constexpr uint32_t kFileNotFound = 0x80070002;              // ERROR_FILE_NOT_FOUND as a result
inline constexpr uint32_t kInvalidData = 0x8007000D;               // ERROR_INVALID_DATA
inline constexpr uint32_t kReadFault = 0x8007001E;                 // ERROR_READ_FAULT
inline constexpr uint32_t kAsn1BadTag = 0x8009310B;                // CRYPT_E_ASN1_BADTAG
inline constexpr uint32_t kUnexpectedMessageType = 0x8009100A;     // CRYPT_E_UNEXPECTED_MSG_TYPE
inline constexpr uint32_t kBadAlgorithm = 0x80090008;              // NTE_BAD_ALGID

struct TrustVerdict {
  uint32_t result = kTrustSuccess;
  uint32_t lastError = 0;  // only looked at with kTrustNoSignature
};

TrustVerdict VerifyAuthenticode(const std::string& path);
// The same, filling what the check saw on its way when details is not null.
TrustVerdict VerifyAuthenticode(const std::string& path, ExecutableSignatureDetails* details);

// An image's embedded signature, decoded: the first entry of its
// certificate table, with the file and headers it came from.
struct ImageSignature {
  PeFile file;
  PeHeaders headers;
  CertificateTable table;
  Pkcs7Ptr signedData;
};

// The first steps of the check, for callers that want the signature itself:
// opens the image, reads its headers and certificate table, and decodes the
// first entry's signed data. Anything but success is the verdict of
// VerifyAuthenticode for the same file.
TrustVerdict ReadImageSignature(const std::string& path, ImageSignature* signature);

// Whether the signature belongs to these bytes: one signer, the image digest
// it signs equals the image's, and its signature over its authenticated
// attributes verifies with its certificate. Neither a timestamp nor the
// chain is looked at. On success signerCert borrows the signer's
// certificate from the signed data.
TrustVerdict VerifyImageIntegrity(const ImageSignature& signature, X509** signerCert);

ExecutableSignatureState StateFromTrustVerdict(const TrustVerdict& verdict);

// The code that best names a verdict's cause (the last error when the result
// is TRUST_E_NOSIGNATURE and one is given, else the result) and its text, for
// the last error that the command flows print. 0 and empty for success.
uint32_t TrustVerdictCode(const TrustVerdict& verdict);
const char* TrustCodeText(uint32_t code);

// That code and text as the last error, as the platform's trust call leaves
// it, so that a flow's message names the cause.
void SetLastErrorFromVerdict(const TrustVerdict& verdict);

}  // namespace tmrk
