// The OpenSSL layer: owning pointers for every OpenSSL object the system
// keeps, the error-queue guard, and the one translation of OpenSSL failures
// into the last error and a trace line. Nothing outside this layer calls an
// OpenSSL free function; results of new/get1/d2i go straight into a pointer.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace tmrk {

template <typename T, void (*F)(T*)>
struct FnDeleter {
  void operator()(T* p) const { F(p); }
};

inline void FreeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

using BioPtr = std::unique_ptr<BIO, FnDeleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, FnDeleter<X509, X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), FnDeleter<STACK_OF(X509), FreeX509Stack>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FnDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FnDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, FnDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, FnDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, FnDeleter<PKCS7, PKCS7_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, FnDeleter<PKCS12, PKCS12_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FnDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Asn1OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, FnDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Clears OpenSSL's error queue when the scope ends, so one failure's text
// never leaks into the next message.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ~ErrorQueueGuard() { ERR_clear_error(); }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

// Drains the error queue into the last error (code and reason text) and
// writes one trace line naming the failed step.
void SetOpenSslError(const std::string& context);

// A store of the trusted roots: OpenSSL's default verify paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR. Null (with the last error set) on failure.
X509StorePtr NewTrustedRootStore();

// Loads the default and legacy providers once, so that PFX files protected
// with RC2 or 3DES open. Safe to call from every entry point.
void LoadCryptoProviders();

}  // namespace tmrk
