#include "crypto/DetachedVerify.h"

#include <openssl/objects.h>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/CertificateChain.h"
#include "crypto/SignatureReader.h"

namespace tmrk {
namespace {

// The digest a SignerInfo names: a plain hash identifier, or a signature
// algorithm identifier that implies one. Only the hashes a signature may be
// made with are accepted.
const EVP_MD* DigestOfSigner(const PKCS7_SIGNER_INFO* signer) {
  return SignatureDigest(OBJ_obj2nid(signer->digest_alg->algorithm));
}

// Without authenticated attributes the signature value covers the digest of
// the signed data itself; with them (signatures made by other tools) it
// covers their DER, and their message digest must equal the data's digest.
bool CheckSignatureValue(PKCS7_SIGNER_INFO* signer, X509* certificate, const EVP_MD* md,
                         const std::string& digest) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return false;
  const ASN1_OCTET_STRING* value = signer->enc_digest;
  const unsigned char* signature = ASN1_STRING_get0_data(value);
  const size_t signatureSize = static_cast<size_t>(ASN1_STRING_length(value));

  if (signer->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(signer->auth_attr) == 0) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature, signatureSize,
                           reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size()) == 1;
  }
  const ASN1_OCTET_STRING* stated = PKCS7_digest_from_attributes(signer->auth_attr);
  if (stated == nullptr || static_cast<size_t>(ASN1_STRING_length(stated)) != digest.size() ||
      CRYPTO_memcmp(ASN1_STRING_get0_data(stated), digest.data(), digest.size()) != 0) {
    return false;
  }
  unsigned char* der = nullptr;
  const int derSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &der,
                                    ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (derSize <= 0) return false;
  const OpenSslBytesPtr owned(der);
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature, signatureSize, der, static_cast<size_t>(derSize)) == 1;
}

}  // namespace

bool VerifyDetached(const ContentSource& content, const std::string& signature,
                    bool* signatureValid) {
  ErrorQueueGuard guard;
  if (signature.empty() || !content) {
    TraceError(E_INVALIDARG_CODE, "no signature or no content to verify");
    return false;
  }
  *signatureValid = false;
  Certificate signer;
  SignatureExtras extras;
  if (!ReadSignature(signature, &signer, &extras)) return false;
  return VerifyReadSignature(content, signer, extras, signatureValid);
}

bool VerifyReadSignature(const ContentSource& content, const Certificate& signer,
                         const SignatureExtras& extras, bool* signatureValid) {
  ErrorQueueGuard guard;
  *signatureValid = false;
  if (!content || signer.empty() || signer.context->signerInfo == nullptr) {
    TraceError(E_INVALIDARG_CODE, "no signature or no content to verify");
    return false;
  }
  // The extras are rebuilt from what the signature carries, so a changed
  // comment or time text no longer matches what was signed.
  std::u16string extrasText;
  const std::string extrasBytes =
      BuildExtrasText(extras.timeText, extras.comment, &extrasText) ? ExtrasBytes(extrasText)
                                                                    : std::string();
  const CertificateContext& record = *signer.context;
  const EVP_MD* md = DigestOfSigner(record.signerInfo);
  if (md == nullptr) {
    SetLastErrorCode(E_INVALIDARG_CODE);
    TraceError(E_INVALIDARG_CODE, "the signature's digest algorithm is not supported");
    return false;
  }
  std::string digest;
  uint64_t chunks = 0;
  if (!DigestSignedData(md, content, extrasBytes, &digest, &chunks)) return false;
  if (chunks == 0) {
    TraceError(E_INVALIDARG_CODE, "no content to verify");
    return false;
  }
  *signatureValid = CheckSignatureValue(record.signerInfo, record.certificate.get(), md, digest);
  if (!*signatureValid) {
    if (ERR_peek_error() != 0) {
      SetOpenSslError("the signature does not match the content");
    } else {
      SetLastErrorInfo(NTE_BAD_SIGNATURE_CODE, "Invalid Signature.");
      TraceError(NTE_BAD_SIGNATURE_CODE, "the signature does not match the content");
    }
    return false;
  }

  uint32_t status = 0;
  if (CheckCertificateChain(record.certificate.get(), record.certStore.get(), &status)) return true;
  if (status == kChainUntrustedRoot) {
    TraceError(CERT_E_UNTRUSTEDROOT_CODE, "the signer's root is not trusted");
  } else if (status == kChainNotTimeValid) {
    TraceError(CERT_E_EXPIRED_CODE, "a certificate of the signer's chain is out of its validity");
  }
  return false;
}

}  // namespace tmrk
