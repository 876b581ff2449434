#include "certs/Certificate.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/WipeOnExit.h"
#include "certs/FileBytes.h"
#include "certs/PersonalStore.h"
#include "certs/PfxFile.h"
#include "crypto/CertificateChain.h"

namespace tmrk {

Certificate::Certificate(const Certificate& other) {
  if (other.context == nullptr) return;
  context = std::make_unique<CertificateContext>();
  context->certificate = ShareCertificate(other.context->certificate.get());
  context->privateKey = ShareKey(other.context->privateKey.get());
  context->keyFile = other.context->keyFile;
  context->keyReference = other.context->keyReference;
}

Certificate::~Certificate() {
  if (installedInPersonalStore && context != nullptr) {
    // A failed removal has nobody left to tell; the record goes all the same.
    if (UninstallFromPersonalStore(*context)) installedInPersonalStore = false;
  }
}

bool LoadFile(CertificateContext* context, const std::string& path, const std::string* password) {
  if (context == nullptr) return false;
  ErrorQueueGuard guard;
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(path.empty() ? ENOENT : errno);
    return false;
  }
  // A PFX may hold its key unencrypted: its bytes are wiped like a key.
  std::string bytes;
  const WipeOnExit wipe(&bytes);
  if (!ReadWholeFile(path, kMaxCredentialFileSize, &bytes)) return false;

  PfxContents pfx;
  if (ReadPfx(bytes, password, &pfx)) {
    X509* chosen = nullptr;
    EVP_PKEY* key = nullptr;
    if (!FindKeyedCertificate(pfx, &chosen, &key)) {
      // The certificates stay with the record, as an import leaves its store.
      context->certStore = std::move(pfx.certificates);
      SetLastErrorInfo(E_FAIL_CODE, "No certificate in the PFX file has its private key");
      return false;
    }
    context->certificate = ShareCertificate(chosen);
    context->privateKey = ShareKey(key);
    context->certStore = std::move(pfx.certificates);
    return context->certificate != nullptr && context->privateKey != nullptr;
  }
  // A PFX that the password does not open must not pass as anything else;
  // DER certificate bytes never parse as a PFX, so this costs nothing.
  const LastError pfxError = GetLastErrorInfo();
  X509Ptr cert = CertificateFromDer(bytes);
  if (!cert) {
    if (pfxError.code == E_INVALIDARG_CODE) {
      SetLastErrorInfo(E_INVALIDARG_CODE, "The file is neither a PFX file nor a DER certificate");
    }
    return false;
  }
  context->certificate = std::move(cert);
  return true;
}

bool LoadFromFile(Certificate* certificate, const std::string& path, const std::string* password) {
  if (certificate == nullptr) return false;
  certificate->context = std::make_unique<CertificateContext>();
  certificate->installedInPersonalStore = false;
  if (!LoadFile(certificate->context.get(), path, password)) {
    certificate->context.reset();
    return false;
  }
  return true;
}

bool TakeMatchingKey(CertificateContext* context, EvpPkeyPtr key) {
  context->privateKey.reset();
  if (EVP_PKEY_eq(X509_get0_pubkey(context->certificate.get()), key.get()) != 1) {
    ERR_clear_error();
    SetLastErrorInfo(E_INVALIDARG_CODE, "The private key does not belong to the certificate");
    return false;
  }
  context->privateKey = std::move(key);
  return true;
}

bool CheckValidity(const Certificate& certificate, uint32_t* chainStatus) {
  if (certificate.context == nullptr || chainStatus == nullptr) return false;
  const CertificateContext& context = *certificate.context;
  if (context.certStore || (context.keyFile.empty() && context.keyReference.empty())) {
    return CheckCertificateChain(context.certificate.get(), context.certStore.get(), chainStatus);
  }
  // A store entry's own store is the personal store: its other certificates
  // (the CA certificates a PFX import brought along) help build the chain.
  X509StackPtr storeCertificates(sk_X509_new_null());
  std::vector<StoreEntry> entries;
  if (storeCertificates && ReadStoreEntries(&entries)) {
    for (StoreEntry& entry : entries) {
      if (sk_X509_push(storeCertificates.get(), entry.certificate.get()) > 0) {
        entry.certificate.release();
      }
    }
  }
  return CheckCertificateChain(context.certificate.get(), storeCertificates.get(), chainStatus);
}

}  // namespace tmrk
