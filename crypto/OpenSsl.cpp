#include "crypto/OpenSsl.h"

#include <openssl/provider.h>

#include <mutex>

#include "base/LastError.h"
#include "base/Trace.h"

namespace tmrk {

void SetOpenSslError(const std::string& context) {
  unsigned long first = 0;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    if (first == 0) first = code;
  }
  std::string reason;
  if (first != 0) {
    const char* text = ERR_reason_error_string(first);
    reason = text != nullptr ? text : "";
  }
  const uint32_t value = first != 0 ? static_cast<uint32_t>(first) : 0x80004005u;
  SetLastErrorInfo(value, reason.empty() ? std::string("Unspecified error") : reason);
  TraceError(value, context + (reason.empty() ? std::string() : ": " + reason));
}

X509StorePtr NewTrustedRootStore() {
  ErrorQueueGuard guard;
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    SetOpenSslError("cannot load the trusted roots");
    return nullptr;
  }
  return store;
}

void LoadCryptoProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
}

}  // namespace tmrk
