#include "crypto/CertificateChain.h"

#include <openssl/x509v3.h>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

int JudgementIndex() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records every error and lets verification go on, so the status gathers
// all that is wrong with the chain, not only the first finding.
int GatherErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* judgement = static_cast<ChainJudgement*>(X509_STORE_CTX_get_ex_data(ctx, JudgementIndex()));
  // Going on without a record would lose the finding and let the chain pass.
  if (judgement == nullptr) return 0;
  const int error = X509_STORE_CTX_get_error(ctx);
  judgement->status |= ChainStatusBit(error);
  if (judgement->firstError == X509_V_OK) judgement->firstError = error;
  return 1;
}

// A chain is good for what every one of its certificates allows: an
// authority that names extended key usages passes on only those, and a
// certificate that names none restricts nothing. The leaf's key usage must
// also allow signatures.
bool AllowsUsage(X509_STORE_CTX* ctx, X509* leaf, uint32_t requiredExtendedUsage) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (chain == nullptr || sk_X509_num(chain) < 1) return false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(cert) & (requiredExtendedUsage | XKU_ANYEKU)) == 0) {
      return false;
    }
  }
  return (X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) == 0 ||
         (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0;
}

// One verification against one store of roots.
bool JudgeWith(X509_STORE* roots, X509* cert, STACK_OF(X509)* extra, const ChainPolicy& policy,
               ChainJudgement* out) {
  *out = ChainJudgement();
  if (roots == nullptr) return false;
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, cert, extra) != 1 ||
      X509_STORE_CTX_set_ex_data(ctx.get(), JudgementIndex(), out) != 1) {
    return false;
  }
  X509_STORE_CTX_set_verify_cb(ctx.get(), &GatherErrors);
  if (policy.atTime) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(*policy.atTime));
  const int verified = X509_verify_cert(ctx.get());
  if (verified <= 0 && out->status == 0) {
    // Failed without telling the callback: keep the verify error as the cause.
    out->firstError = X509_STORE_CTX_get_error(ctx.get());
    return false;
  }
  out->built = true;
  if (out->status == 0 && policy.requiredExtendedUsage != 0 &&
      !AllowsUsage(ctx.get(), cert, policy.requiredExtendedUsage)) {
    out->status = kChainNotValidForUsage;
  }
  return out->status == 0;
}

// The verify error as the last error, so a message about an untrusted
// certificate can say why.
void SetVerifyError(int error) {
  SetLastErrorInfo(static_cast<uint32_t>(error), X509_verify_cert_error_string(error));
}

}  // namespace

uint32_t ChainStatusBit(int verifyError) {
  switch (verifyError) {
    case X509_V_OK:
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kChainNotTimeValid;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return kChainNotSignatureValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kChainUntrustedRoot;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return kChainInvalidBasicConstraints;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    // A lone certificate whose issuer is nowhere: the same missing issuer.
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kChainPartialChain;
    default:
      return kChainOtherError;
  }
}

bool JudgeCertificateChain(X509* cert, STACK_OF(X509)* extra, const ChainPolicy& policy,
                           const TrustLocations& roots, ChainJudgement* out) {
  *out = ChainJudgement();
  if (cert == nullptr) return false;
  if (!roots.bundleNamed) {
    const X509StorePtr directory = NewRootStore(roots, false);
    if (JudgeWith(directory.get(), cert, extra, policy, out)) return true;
    // The verdict is the bundle's now; nothing of this attempt may speak for it.
    ERR_clear_error();
  }
  const X509StorePtr everything = NewRootStore(roots, true);
  return JudgeWith(everything.get(), cert, extra, policy, out);
}

bool CheckCertificateChain(X509* cert, STACK_OF(X509)* extra, uint32_t* status) {
  if (status == nullptr) {
    TraceError(E_POINTER_CODE);
    return false;
  }
  *status = 0;
  ErrorQueueGuard guard;
  if (cert == nullptr) {
    SetLastErrorCode(E_POINTER_CODE);
    TraceError(E_POINTER_CODE);
    return false;
  }
  ChainJudgement judgement;
  const bool trusted =
      JudgeCertificateChain(cert, extra, ChainPolicy(), DefaultTrustLocations(), &judgement);
  if (!judgement.built) {
    if (judgement.firstError == X509_V_OK) {
      SetOpenSslError("cannot build the certificate chain");
      return false;
    }
    SetVerifyError(judgement.firstError);
    TraceError(0, std::string("cannot build the certificate chain: ") +
                      X509_verify_cert_error_string(judgement.firstError));
    return false;
  }
  *status = judgement.status;
  if (!trusted) SetVerifyError(judgement.firstError);
  return trusted;
}

}  // namespace tmrk
