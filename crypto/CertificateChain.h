// The one chain check of the system: a certificate's chain to the trusted
// roots, with extra certificates (those that came with it) as untrusted
// material, no revocation, at the present time or at a given one, and, when
// asked, an extended key usage that every certificate of the chain must
// allow. The status uses the bit values other builds report, so 0 means
// trusted and any set bit means not trusted.
//
// Roots come from the hashed directory first; the bundle file is parsed only
// when the user named it (SSL_CERT_FILE) or when the directory gave no
// trusted chain, and then its verdict is the one given. Where the directory
// and the bundle hold the same roots, as on a usual system, the verdict is
// the one a store of both would give.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>

#include "crypto/TrustedRoots.h"

namespace tmrk {

inline constexpr uint32_t kChainNotTimeValid = 0x00000001;
inline constexpr uint32_t kChainNotSignatureValid = 0x00000008;
inline constexpr uint32_t kChainNotValidForUsage = 0x00000010;
inline constexpr uint32_t kChainUntrustedRoot = 0x00000020;
inline constexpr uint32_t kChainInvalidBasicConstraints = 0x00000400;
inline constexpr uint32_t kChainPartialChain = 0x00010000;
inline constexpr uint32_t kChainOtherError = 0x01000000;

struct ChainPolicy {
  std::optional<int64_t> atTime;      // seconds since 1970 UTC; none: the present time
  uint32_t requiredExtendedUsage = 0;  // XKU_* bits; 0: no usage is required
};

struct ChainJudgement {
  bool built = false;          // the check ran to a verdict; false: not even that
  uint32_t status = 0;         // 0 when trusted; 0 as well when not built
  int firstError = X509_V_OK;  // the first verify error, or why it was not built
};

// True when the chain was built and its status is 0. With a usage required,
// a trusted chain that does not allow it gets kChainNotValidForUsage: every
// certificate that names extended key usages must name the required one (or
// any), and the leaf's key usage, when it has one, must allow signatures.
// Writes no trace and sets no last error; when not built, OpenSSL's error
// queue may say why.
[[nodiscard]] bool JudgeCertificateChain(X509* cert, STACK_OF(X509)* extra,
                                         const ChainPolicy& policy, const TrustLocations& roots,
                                         ChainJudgement* out);

// The chain of a text-file signer or of a certificate about to sign: at the
// present time, no usage, the default trust locations. True when the status
// is 0. The status is always written: 0 when no chain could be built at all
// (then the result is false and the last error says why). A status that is
// not 0 puts the first verify error into the last error. extra may be null.
[[nodiscard]] bool CheckCertificateChain(X509* cert, STACK_OF(X509)* extra, uint32_t* status);

// The status bit for one OpenSSL verify error.
uint32_t ChainStatusBit(int verifyError);

}  // namespace tmrk
