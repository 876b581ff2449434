#include "crypto/OpenSsl.h"

#include <openssl/provider.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>

#include <mutex>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/TrustedRoots.h"

namespace tmrk {

namespace {

// Drains the queue; the first error is the cause, later ones are follow-ups.
void DrainErrorQueue(uint32_t* value, std::string* reason) {
  unsigned long first = 0;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    if (first == 0) first = code;
  }
  reason->clear();
  if (first != 0) {
    const char* text = ERR_reason_error_string(first);
    *reason = text != nullptr ? text : "";
  }
  *value = first != 0 ? static_cast<uint32_t>(first) : E_FAIL_CODE;
}

}  // namespace

void SetOpenSslError(const std::string& context) {
  uint32_t value = 0;
  std::string reason;
  DrainErrorQueue(&value, &reason);
  SetLastErrorInfo(value, reason.empty() ? std::string("Unspecified error") : reason);
  TraceError(value, context + (reason.empty() ? std::string() : ": " + reason));
}

void SetLastErrorFromOpenSsl(const std::string& fallbackText) {
  uint32_t value = 0;
  std::string reason;
  DrainErrorQueue(&value, &reason);
  SetLastErrorInfo(value, reason.empty() ? fallbackText : reason);
}

X509StorePtr NewTrustedRootStore() {
  ErrorQueueGuard guard;
  X509StorePtr store = NewRootStore(DefaultTrustLocations(), true);
  if (!store) {
    SetOpenSslError("cannot load the trusted roots");
    return nullptr;
  }
  return store;
}

bool CertificateDer(const X509* cert, std::string* der) {
  der->clear();
  ErrorQueueGuard guard;
  if (cert == nullptr) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) {
    SetOpenSslError("cannot encode the certificate");
    return false;
  }
  der->resize(static_cast<size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(der->data());
  if (i2d_X509(cert, &out) != length) {
    der->clear();
    SetOpenSslError("cannot encode the certificate");
    return false;
  }
  return true;
}

X509Ptr CertificateFromDer(std::string_view der) {
  ErrorQueueGuard guard;
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert || in != end) return nullptr;
  return cert;
}

bool CertificateThumbprint(const X509* cert, std::string* hex) {
  hex->clear();
  std::string der;
  if (!CertificateDer(cert, &der)) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest must not name a store file from whatever the buffer held.
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    SetOpenSslError("cannot compute the certificate's thumbprint");
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned char byte = digest[i];
    hex->push_back(kDigits[byte >> 4]);
    hex->push_back(kDigits[byte & 0x0f]);
  }
  return true;
}

X509Ptr ShareCertificate(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

EvpPkeyPtr ShareKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

bool LegacyProviderLoaded() {
  ErrorQueueGuard guard;
  return OSSL_PROVIDER_available(nullptr, "legacy") == 1;
}

void LoadCryptoProviders() {
  static std::once_flag once;
  static OSSL_PROVIDER* defaultProvider = nullptr;
  static OSSL_PROVIDER* legacyProvider = nullptr;
  std::call_once(once, [] {
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    // Registered after OpenSSL's own clean-up, so it runs before it: a
    // provider still loaded then is never freed, which leak checkers report.
    std::atexit([] {
      if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
      if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    });
  });
}

}  // namespace tmrk
