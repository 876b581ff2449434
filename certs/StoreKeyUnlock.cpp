// Unlocking a personal-store entry's key for one signature: its key file,
// or its key on a token through the URI that the entry keeps.
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/WipeOnExit.h"
#include "certs/Certificate.h"
#include "certs/FileBytes.h"
#include "certs/KeyUri.h"
#include "certs/StoreKeyCodec.h"

namespace tmrk {

bool UnlockStoreKey(Certificate* certificate, const std::string& password) {
  ErrorQueueGuard guard;
  if (certificate == nullptr || certificate->context == nullptr) return false;
  CertificateContext& context = *certificate->context;
  context.privateKey.reset();
  if (!context.keyReference.empty() && context.certificate) {
    return LoadUriKey(&context, context.keyReference, password);
  }
  if (context.keyFile.empty() || !context.certificate) {
    SetLastErrorInfo(E_FAIL_CODE, "The certificate has no private key");
    return false;
  }
  std::string der;
  WipeOnExit wipe(&der);
  EvpPkeyPtr key;
  if (!ReadPrivateFile(context.keyFile, kMaxCredentialFileSize, &der) || !DecodeStoreKey(der, password, &key)) {
    return false;
  }
  return TakeMatchingKey(&context, std::move(key));
}

}  // namespace tmrk
