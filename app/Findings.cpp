#include "app/Findings.h"

#include "base/LastError.h"

namespace tmrk {

SignerFindings DescribeSigner(const X509* cert) {
  const LastError kept = GetLastErrorInfo();
  SignerFindings found;
  // A field that cannot be read stays empty; the others still help.
  (void)ReadCertificateFields(cert, &found.info);
  (void)CertificateFingerprint(cert, &found.sha256Fingerprint);
  SetLastErrorInfo(kept.code, kept.text);
  return found;
}

}  // namespace tmrk
