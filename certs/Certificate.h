// Certificate: the owning handle to one certificate and what came with it.
// The handle owns one CertificateContext; an empty handle (no context) makes
// every operation return false.
//
// Private keys live in memory only (EvpPkeyPtr frees and wipes them). A
// personal-store entry carries the path of its key file instead; the key is
// read from it only when a signature is made.
#pragma once

#include <memory>
#include <string>

#include "crypto/OpenSsl.h"
#include "crypto/SignatureExtras.h"

namespace tmrk {

struct CertificateContext {
  SignatureExtras extras;        // from a signature; empty otherwise
  X509StackPtr certStore;        // certificates that came with it (PFX, signature, image)
  X509Ptr certificate;           // the certificate itself
  EvpPkeyPtr privateKey;         // loaded key (PFX import, unlocked store key)
  std::string keyFile;           // a store entry's key file; empty when there is none
  Pkcs7Ptr message;              // the signed message the record was loaded from
  PKCS7_SIGNER_INFO* signerInfo = nullptr;  // borrowed from message: its first signer
};

class Certificate {
 public:
  Certificate() = default;
  // A copy shares the certificate only: no store, key, signer or extras, and
  // it is never marked as installed.
  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate&) = delete;
  Certificate(Certificate&&) noexcept = default;
  // Takes an installed certificate out of the personal store again.
  ~Certificate();

  bool empty() const { return context == nullptr; }

  std::unique_ptr<CertificateContext> context;
  bool installedInPersonalStore = false;
};

}  // namespace tmrk
