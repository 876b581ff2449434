#include "crypto/AuthenticodeChain.h"

#include "crypto/Authenticode.h"
#include "crypto/CertificateChain.h"
#include "crypto/OpenSsl.h"

namespace tmrk {

uint32_t TrustResultOfChainStatus(uint32_t status) {
  if ((status & kChainNotSignatureValid) != 0) return kTrustCertSignature;
  if ((status & kChainUntrustedRoot) != 0) return kTrustUntrustedRoot;
  if ((status & kChainPartialChain) != 0) return kTrustChaining;
  if ((status & kChainNotTimeValid) != 0) return kTrustExpired;
  if ((status & kChainInvalidBasicConstraints) != 0) return kTrustBasicConstraints;
  if ((status & kChainOtherError) != 0) return kTrustFail;
  if ((status & kChainNotValidForUsage) != 0) return kTrustWrongUsage;
  return kTrustFail;  // no chain at all
}

uint32_t VerifyAuthenticodeChain(X509* leaf, STACK_OF(X509)* carried, const int64_t* atTime,
                                 uint32_t requiredExtendedUsage) {
  ErrorQueueGuard guard;
  ChainPolicy policy;
  if (atTime != nullptr) policy.atTime = *atTime;
  policy.requiredExtendedUsage = requiredExtendedUsage;
  ChainJudgement judgement;
  if (JudgeCertificateChain(leaf, carried, policy, DefaultTrustLocations(), &judgement)) {
    return kTrustSuccess;
  }
  return TrustResultOfChainStatus(judgement.status);
}

}  // namespace tmrk
