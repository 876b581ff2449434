#include "crypto/TrustedRoots.h"

#include <cstdlib>

namespace tmrk {

TrustLocations DefaultTrustLocations() {
  TrustLocations where;
  const char* directory = secure_getenv(X509_get_default_cert_dir_env());
  where.directory = directory != nullptr ? directory : X509_get_default_cert_dir();
  const char* bundle = secure_getenv(X509_get_default_cert_file_env());
  where.bundle = bundle != nullptr ? bundle : X509_get_default_cert_file();
  where.bundleNamed = bundle != nullptr;
  return where;
}

X509StorePtr NewRootStore(const TrustLocations& where, bool withBundle) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // With the bundle, the lookups and their order are those of OpenSSL's
  // default verify paths: the bundle, the hashed directory, and the
  // directory as a store URI, which reads the whole directory when it is
  // added. Without it, the hashed lookup alone, which opens only the names
  // an issuer hashes to.
  if (withBundle) {
    X509_LOOKUP* file = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (file == nullptr) return nullptr;
    (void)X509_LOOKUP_load_file(file, where.bundle.c_str(), X509_FILETYPE_PEM);
  }
  X509_LOOKUP* hashed = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (hashed == nullptr) return nullptr;
  (void)X509_LOOKUP_add_dir(hashed, where.directory.c_str(), X509_FILETYPE_PEM);
  if (withBundle) {
    X509_LOOKUP* uri = X509_STORE_add_lookup(store.get(), X509_LOOKUP_store());
    if (uri == nullptr) return nullptr;
    (void)X509_LOOKUP_add_store(uri, where.directory.c_str());
  }
  // Missing or unreadable places are no failure, only no roots.
  ERR_clear_error();
  return store;
}

}  // namespace tmrk
