#include "crypto/ImageSigner.h"

#include "base/LastError.h"
#include "crypto/Authenticode.h"
#include "crypto/SignatureReader.h"

namespace tmrk {
namespace {

bool Fail(const TrustVerdict& verdict) {
  const uint32_t code = TrustVerdictCode(verdict);
  SetLastErrorInfo(code, TrustCodeText(code));
  return false;
}

bool LoadSigner(CertificateContext* context, const std::string& path, bool requireIntact) {
  if (context == nullptr) return false;
  ErrorQueueGuard guard;
  PeFile file;
  PeHeaders headers;
  CertificateTable table;
  Pkcs7Ptr signedData;
  if (const TrustVerdict read = ReadImageSignature(path, &file, &headers, &table, &signedData);
      read.result != kTrustSuccess) {
    return Fail(read);
  }
  if (requireIntact) {
    X509* signerCert = nullptr;
    if (const TrustVerdict intact = VerifyImageIntegrity(file, headers, table, signedData.get(), &signerCert);
        intact.result != kTrustSuccess) {
      return Fail(intact);
    }
  }
  STACK_OF(X509)* carried = signedData->d.sign->cert;
  context->certStore.reset(carried != nullptr ? X509_chain_up_ref(carried) : sk_X509_new_null());
  if (!context->certStore) {
    SetLastErrorFromOpenSsl("Cannot keep the signature's certificates");
    return false;
  }
  if (!ReadMessageSigner(context, std::move(signedData))) return Fail({kTrustNoSignerCert, 0});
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
