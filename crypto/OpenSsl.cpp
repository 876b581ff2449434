#include "crypto/OpenSsl.h"

#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/store.h>

#include <climits>
#include <cstdlib>
#include <iterator>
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

namespace {

// The providers this process loaded itself, in load order. Plain data, so
// that no destructor races the unloading at exit.
std::mutex providerMutex;
OSSL_PROVIDER* loadedProviders[4] = {};
size_t loadedProviderCount = 0;

void UnloadOwnProviders() {
  const std::lock_guard lock(providerMutex);
  while (loadedProviderCount > 0) OSSL_PROVIDER_unload(loadedProviders[--loadedProviderCount]);
}

// Loads one provider by name and keeps it until the end of the run; null
// when it cannot be loaded, with OpenSSL's error queue cleared.
OSSL_PROVIDER* LoadProvider(const char* name) {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
  ERR_clear_error();
  if (provider == nullptr) return nullptr;
  const std::lock_guard lock(providerMutex);
  if (loadedProviderCount == std::size(loadedProviders)) {
    OSSL_PROVIDER_unload(provider);
    return nullptr;
  }
  // Registered after OpenSSL's own clean-up, so it runs before it: a
  // provider still loaded then is never freed, which leak checkers report.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&UnloadOwnProviders); });
  loadedProviders[loadedProviderCount++] = provider;
  return provider;
}

bool StoreSchemeServed(const std::string& scheme) {
  OSSL_STORE_LOADER* loader = OSSL_STORE_LOADER_fetch(nullptr, scheme.c_str(), nullptr);
  ERR_clear_error();
  if (loader == nullptr) return false;
  OSSL_STORE_LOADER_free(loader);
  return true;
}

}  // namespace

void LoadCryptoProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)LoadProvider("default");
    (void)LoadProvider("legacy");
  });
}

bool ServeStoreScheme(const std::string& scheme) {
  ErrorQueueGuard guard;
  if (StoreSchemeServed(scheme)) return true;
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider by hand ends OpenSSL's implicit use of the
    // default one, which every other step of a run still needs.
    (void)LoadProvider("default");
    (void)LoadProvider("pkcs11");
  });
  return StoreSchemeServed(scheme);
}

void FinishOpenSsl() {
  UnloadOwnProviders();
  OPENSSL_cleanup();
}

}  // namespace tmrk
