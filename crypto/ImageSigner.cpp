#include "crypto/ImageSigner.h"

#include "base/LastError.h"
#include "crypto/Authenticode.h"
#include "crypto/SignatureReader.h"

namespace tmrk {
namespace {

bool Fail(const TrustVerdict& verdict) {
  SetLastErrorFromVerdict(verdict);
  return false;
}

bool LoadSigner(CertificateContext* context, const std::string& path, bool requireIntact) {
  if (context == nullptr) return false;
  ErrorQueueGuard guard;
  ImageSignature signature;
  if (const TrustVerdict read = ReadImageSignature(path, &signature); read.result != kTrustSuccess) return Fail(read);
  if (requireIntact) {
    X509* signerCert = nullptr;
    const TrustVerdict intact = VerifyImageIntegrity(signature, &signerCert);
    if (intact.result != kTrustSuccess) return Fail(intact);
  }
  STACK_OF(X509)* carried = signature.signedData->d.sign->cert;
  context->certStore.reset(carried != nullptr ? X509_chain_up_ref(carried) : sk_X509_new_null());
  if (!context->certStore) {
    SetLastErrorFromOpenSsl("Cannot keep the signature's certificates");
    return false;
  }
  if (!ReadMessageSigner(context, std::move(signature.signedData))) return Fail({kTrustNoSignerCert, 0});
  return true;
}

}  // namespace

bool LoadSignerOfFile(CertificateContext* context, const std::string& path) {
  return LoadSigner(context, path, false);
}

bool LoadIntactSignerOfFile(CertificateContext* context, const std::string& path) {
  return LoadSigner(context, path, true);
}

}  // namespace tmrk
