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
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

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
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, FnDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, FnDeleter<ASN1_TIME, ASN1_TIME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FnDeleter<BIGNUM, BN_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, FnDeleter<X509_NAME, X509_NAME_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, FnDeleter<X509_SIG, X509_SIG_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, FnDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Pkcs8InfoPtr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, FnDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FnDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FnDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, FnDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Bytes OpenSSL allocated for the caller, such as the output of i2d.
inline void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }
using OpenSslBytesPtr = std::unique_ptr<unsigned char, FnDeleter<unsigned char, FreeOpenSslBytes>>;

inline void FreePkcs7Stack(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void FreeSafeBagStack(STACK_OF(PKCS12_SAFEBAG)* s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), FnDeleter<STACK_OF(PKCS7), FreePkcs7Stack>>;
using SafeBagStackPtr =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), FnDeleter<STACK_OF(PKCS12_SAFEBAG), FreeSafeBagStack>>;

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

// The same translation without the trace line, for operations whose
// failures are answers rather than faults (a wrong PFX password).
void SetLastErrorFromOpenSsl(const std::string& fallbackText);

// A store of every trusted root: OpenSSL's default verify paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR, with the whole bundle parsed up front. Chain
// checks go through crypto/CertificateChain.h instead, which reads the bundle
// only when it is needed. Null (with the last error set) on failure.
X509StorePtr NewTrustedRootStore();

// The DER encoding of a certificate; false (last error set) when it has none.
[[nodiscard]] bool CertificateDer(const X509* cert, std::string* der);

// Decodes exactly one DER certificate that fills all of der; trailing bytes
// are refused. Null without a trace on failure.
X509Ptr CertificateFromDer(std::string_view der);

// The SHA-1 of the certificate's DER in lower-case hexadecimal: the name of
// its entry in the personal store.
[[nodiscard]] bool CertificateThumbprint(const X509* cert, std::string* hex);

// A new reference to a certificate (or null for null).
X509Ptr ShareCertificate(X509* cert);
EvpPkeyPtr ShareKey(EVP_PKEY* key);

// Loads the default and legacy providers once, so that PFX files protected
// with RC2 or other retired ciphers open. Loading the legacy module costs a
// few milliseconds, so only a PFX that does not open without it asks for it.
// Safe to call from every entry point.
void LoadCryptoProviders();

// Makes OpenSSL's store API serve URIs of this scheme ("pkcs11", "file").
// When what OpenSSL's configuration loaded does not serve it, loads the
// PKCS #11 provider, with the default provider beside it. False when no
// provider serves the scheme even then.
[[nodiscard]] bool ServeStoreScheme(const std::string& scheme);

// Unloads the providers the run loaded and ends OpenSSL, at the end of main
// once the output is written. A token module's own clean-up, run from
// OpenSSL's exit handler after the module's static objects are gone, would
// crash the process instead; nothing may call OpenSSL afterwards.
void FinishOpenSsl();

// Whether the legacy provider is loaded already (by LoadCryptoProviders or
// by OpenSSL's configuration).
bool LegacyProviderLoaded();

}  // namespace tmrk
