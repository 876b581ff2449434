// The check of one signer of an Authenticode signature or of a PKCS #9
// countersignature: its authenticated attributes carry the digest of the
// bytes it covers, taken with the signer's own digest algorithm (SHA-1 or
// SHA-2, as for every signature), and its signature over those attributes
// verifies with the certificate's key.
//
// Done by hand rather than through PKCS7_verify, which loses its copy of the
// content when the signature lists a digest algorithm it does not know: a
// hostile image must cost nothing beyond the check. False for any fault;
// nothing is traced.
#pragma once

#include <openssl/pkcs7.h>

#include <string_view>

namespace tmrk {

[[nodiscard]] bool VerifySignedAttributes(const PKCS7_SIGNER_INFO* signer, X509* cert, std::string_view covered);

}  // namespace tmrk
