// The certificate chain of an Authenticode signer or timestamp authority:
// built from the trusted roots (OpenSSL's default verify paths) and the
// certificates the signature carries, without revocation checks, at the
// present time or at a given time, and the leaf's usage. The answer is the
// trust result code the platform would give (kTrustSuccess when trusted).
#pragma once

#include <openssl/x509.h>

#include <cstdint>

namespace tmrk {

// Extended key usage that every certificate of the chain naming any must
// allow: XKU_CODE_SIGN for a code signer, XKU_TIMESTAMP for a timestamp
// authority.
uint32_t VerifyAuthenticodeChain(X509* leaf, STACK_OF(X509)* carried, const int64_t* atTime,
                                 uint32_t requiredExtendedUsage);

}  // namespace tmrk
