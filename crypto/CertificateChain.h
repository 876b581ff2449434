// Judges a certificate's chain to the trusted roots at the present time: no
// usage, no revocation, with extra certificates (those that came with it) as
// untrusted material. The status uses the bit values other builds report, so
// 0 means trusted and any set bit means not trusted.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

namespace tmrk {

inline constexpr uint32_t kChainNotTimeValid = 0x00000001;
inline constexpr uint32_t kChainNotSignatureValid = 0x00000008;
inline constexpr uint32_t kChainUntrustedRoot = 0x00000020;
inline constexpr uint32_t kChainInvalidBasicConstraints = 0x00000400;
inline constexpr uint32_t kChainPartialChain = 0x00010000;
inline constexpr uint32_t kChainOtherError = 0x01000000;

// True when the chain's status is 0. The status is always written: 0 when no
// chain could be built at all (then the result is false and the last error
// says why). extra may be null.
[[nodiscard]] bool CheckCertificateChain(X509* cert, STACK_OF(X509)* extra, uint32_t* status);

// The status bit for one OpenSSL verify error.
uint32_t ChainStatusBit(int verifyError);

}  // namespace tmrk
