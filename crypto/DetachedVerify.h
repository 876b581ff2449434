// Checking a detached signature against content that is streamed in chunks.
// Two findings are kept apart: *signatureValid says whether the signature
// matches the content and its extras; the result says whether, in addition,
// the signer's chain is trusted at the present time.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/DetachedSignature.h"

namespace tmrk {

inline constexpr uint32_t NTE_BAD_SIGNATURE_CODE = 0x80090006u;     // signature does not match
inline constexpr uint32_t CERT_E_UNTRUSTEDROOT_CODE = 0x800B0109u;  // chain ends in an untrusted root
inline constexpr uint32_t CERT_E_EXPIRED_CODE = 0x800B0101u;        // a certificate is out of its validity

// Empty signature bytes, or content that delivers no chunk, are refused with
// E_INVALIDARG (the flag is false for the latter, unwritten for the former).
[[nodiscard]] bool VerifyDetached(const ContentSource& content, const std::string& signature,
                                  bool* signatureValid);

// The same check of a signature that ReadSignature has already read into
// signer and extras, so that a caller who also shows them reads it once.
[[nodiscard]] bool VerifyReadSignature(const ContentSource& content, const Certificate& signer,
                                       const SignatureExtras& extras, bool* signatureValid);

}  // namespace tmrk
