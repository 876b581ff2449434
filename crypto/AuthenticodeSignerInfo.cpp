#include "crypto/AuthenticodeSignerInfo.h"

#include <openssl/x509.h>

#include <cstring>

#include "crypto/DetachedSignature.h"
#include "crypto/OpenSsl.h"

namespace tmrk {

bool VerifySignedAttributes(const PKCS7_SIGNER_INFO* signer, X509* cert, std::string_view covered) {
  ErrorQueueGuard guard;
  // The hashes a signature may use, and no weaker one: this also checks
  // countersigners, whose stamp can keep an expired signer valid.
  const EVP_MD* md = SignatureDigest(OBJ_obj2nid(signer->digest_alg->algorithm));
  EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  if (md == nullptr || key == nullptr || signer->enc_digest == nullptr) return false;

  const ASN1_TYPE* digest = PKCS7_get_signed_attribute(signer, NID_pkcs9_messageDigest);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  if (digest == nullptr || digest->type != V_ASN1_OCTET_STRING ||
      EVP_Digest(covered.data(), covered.size(), expected, &expectedLength, md, nullptr) != 1 ||
      static_cast<int>(expectedLength) != digest->value.octet_string->length ||
      std::memcmp(expected, digest->value.octet_string->data, expectedLength) != 0) {
    return false;
  }

  // The signature covers the attributes' DER as a SET OF.
  unsigned char* encoded = nullptr;
  const int encodedLength = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(signer->auth_attr), &encoded,
                                          ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  const OpenSslBytesPtr encodedOwner(encoded);
  EvpMdCtxPtr verify(EVP_MD_CTX_new());
  return encodedLength > 0 && verify && EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(verify.get(), signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length),
                          encoded, static_cast<size_t>(encodedLength)) == 1;
}

}  // namespace tmrk
