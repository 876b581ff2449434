// Reading a certificate's identity for display and selection: serial number,
// simple display names, e-mail, the whole subject as X.500 text and the
// validity period, and, for a certificate taken out of a signature, the time
// of its countersignature. Texts are UTF-8; the name limits count UTF-16 units.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace tmrk {

class Certificate;

struct SignatureInfo {
  std::string serialNumber;              // DER INTEGER content bytes, "%02x" each
  std::string issuerName;                // simple display name, at most 63 UTF-16 units
  std::string subjectName;               // simple display name, at most 63 UTF-16 units
  std::string subjectEmail;              // at most 63 UTF-16 units; empty without one
  std::string subjectDistinguishedName;  // X.500 text, parts in encoded order, "; " between
  std::string countersignatureTimeText;  // local "%02d/%02d/%04d %02d:%02d"; empty without one
  int64_t countersignatureTime = 0;      // seconds since 1970 UTC; 0 without one
  int64_t validFrom = 0;                 // not-before, seconds since 1970 UTC
  int64_t validTo = 0;                   // not-after, seconds since 1970 UTC
};

// The longest simple display name or e-mail, in UTF-16 units.
inline constexpr size_t kMaxDisplayNameUnits = 63;

// Fills info from the certificate of the handle's record and, when the record
// came from a signature, from that signature's countersignature. False for an
// empty handle or a record without a certificate, or when a field cannot be
// read; fields not reached keep their fresh values.
[[nodiscard]] bool GetSignatureInfo(const Certificate& certificate, SignatureInfo* info);

// The certificate fields of info, in the order serial, validTo, validFrom,
// issuer, subject, e-mail, distinguished name. Absent names give empty
// texts; a name that cannot be turned into text makes the result false.
[[nodiscard]] bool ReadCertificateFields(const X509* cert, SignatureInfo* info);

// The SHA-256 of the certificate's DER in lower-case hexadecimal, the
// fingerprint reports name a certificate by; false, text empty, when the
// certificate cannot be encoded.
[[nodiscard]] bool CertificateFingerprint(const X509* cert, std::string* hex);

// Cuts UTF-8 text to at most maxUnits UTF-16 units, never inside a
// character (a pair that would be split is dropped whole).
std::string CutToUtf16Units(const std::string& utf8, size_t maxUnits);

}  // namespace tmrk
