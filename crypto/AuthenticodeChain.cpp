#include "crypto/AuthenticodeChain.h"

#include <openssl/x509v3.h>

#include "crypto/Authenticode.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

struct ChainErrors {
  bool signature = false;
  bool untrustedRoot = false;
  bool partial = false;
  bool time = false;
  bool constraints = false;
  bool other = false;
};

// Records each error and lets the verification go on, so that the whole
// chain is judged, not only its first fault.
int CollectChainError(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* errors = static_cast<ChainErrors*>(X509_STORE_CTX_get_app_data(ctx));
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      errors->time = true;
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      errors->signature = true;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      errors->untrustedRoot = true;
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      errors->constraints = true;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      errors->partial = true;
      break;
    default:
      errors->other = true;
      break;
  }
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

}  // namespace

uint32_t VerifyAuthenticodeChain(X509* leaf, STACK_OF(X509)* carried, const int64_t* atTime,
                                 uint32_t requiredExtendedUsage) {
  ErrorQueueGuard guard;
  X509StorePtr store = NewTrustedRootStore();
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried) != 1) return kTrustFail;
  ChainErrors errors;
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectChainError);
  if (atTime != nullptr) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(*atTime));
  if (X509_verify_cert(ctx.get()) != 1 && !errors.signature && !errors.untrustedRoot && !errors.partial &&
      !errors.time && !errors.constraints) {
    errors.other = true;  // failed without telling the callback
  }
  // One code per chain, in the order the platform's base policy reports them.
  if (errors.signature) return kTrustCertSignature;
  if (errors.untrustedRoot) return kTrustUntrustedRoot;
  if (errors.partial) return kTrustChaining;
  if (errors.time) return kTrustExpired;
  if (errors.constraints) return kTrustBasicConstraints;
  if (errors.other) return kTrustFail;
  if (!AllowsUsage(ctx.get(), leaf, requiredExtendedUsage)) return kTrustWrongUsage;
  return kTrustSuccess;
}

}  // namespace tmrk
