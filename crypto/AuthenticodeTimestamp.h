// The timestamp of an Authenticode signer: an RFC 3161 token (unsigned
// attribute 1.3.6.1.4.1.311.3.3.1) or a PKCS #9 countersignature (unsigned
// attribute counterSignature). Either must cover the signer's signature
// value, verify, and come from a timestamp authority that chains to the
// trusted roots at the stamped time; that time then stands in for the
// present time when the signer's chain is judged.
#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>

namespace tmrk {

enum class TimestampOutcome { absent, valid, invalid };

// signedData is the signature that holds signer; *time is the stamped time
// in seconds since 1970 when the outcome is valid.
TimestampOutcome VerifySignerTimestamp(PKCS7* signedData, PKCS7_SIGNER_INFO* signer, int64_t* time);

}  // namespace tmrk
