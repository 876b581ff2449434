// The certificate chain of an Authenticode signer or timestamp authority,
// judged by the system's one chain check (crypto/CertificateChain.h) at the
// present time or at a given time, with the usage the leaf must serve, and
// reduced to the trust result code the platform would give (kTrustSuccess
// when trusted).
#pragma once

#include <openssl/x509.h>

#include <cstdint>

namespace tmrk {

// Extended key usage that every certificate of the chain naming any must
// allow: XKU_CODE_SIGN for a code signer, XKU_TIMESTAMP for a timestamp
// authority.
uint32_t VerifyAuthenticodeChain(X509* leaf, STACK_OF(X509)* carried, const int64_t* atTime,
                                 uint32_t requiredExtendedUsage);

// The one trust result code for a chain status that is not 0, the faults in
// the order the platform's base policy reports them.
uint32_t TrustResultOfChainStatus(uint32_t status);

}  // namespace tmrk
