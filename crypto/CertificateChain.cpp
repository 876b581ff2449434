#include "crypto/CertificateChain.h"

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

int StatusIndex() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Records every error and lets verification go on, so the status gathers
// all that is wrong with the chain, not only the first finding.
struct Findings {
  uint32_t status = 0;
  int firstError = X509_V_OK;
};

int GatherErrors(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_ex_data(ctx, StatusIndex()));
  const int error = X509_STORE_CTX_get_error(ctx);
  if (findings != nullptr) {
    findings->status |= ChainStatusBit(error);
    if (findings->firstError == X509_V_OK) findings->firstError = error;
  }
  return 1;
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
  X509StorePtr roots = NewTrustedRootStore();
  if (!roots) return false;
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.get(), cert, extra) != 1) {
    SetOpenSslError("cannot start the chain check");
    return false;
  }
  Findings findings;
  if (X509_STORE_CTX_set_ex_data(ctx.get(), StatusIndex(), &findings) != 1) {
    SetOpenSslError("cannot start the chain check");
    return false;
  }
  X509_STORE_CTX_set_verify_cb(ctx.get(), &GatherErrors);
  const int verified = X509_verify_cert(ctx.get());
  if (verified <= 0 && findings.status == 0) {
    // The chain could not even be built; keep the verify error as the cause.
    const int error = X509_STORE_CTX_get_error(ctx.get());
    if (error == X509_V_OK) {
      SetOpenSslError("cannot build the certificate chain");
      return false;
    }
    SetVerifyError(error);
    TraceError(0, std::string("cannot build the certificate chain: ") +
                      X509_verify_cert_error_string(error));
    return false;
  }
  *status = findings.status;
  if (findings.status != 0) SetVerifyError(findings.firstError);
  return findings.status == 0;
}

}  // namespace tmrk
