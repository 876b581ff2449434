#include "crypto/AuthenticodeTimestamp.h"

#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>

#include "crypto/Authenticode.h"
#include "crypto/AuthenticodeChain.h"
#include "crypto/AuthenticodeSignerInfo.h"
#include "crypto/DetachedSignature.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

using TsVerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, FnDeleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using TsTstInfoPtr = std::unique_ptr<TS_TST_INFO, FnDeleter<TS_TST_INFO, TS_TST_INFO_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, FnDeleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;

constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

bool Digest(const EVP_MD* md, const unsigned char* data, size_t size, std::string* out) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data, size, value, &length, md, nullptr) != 1) return false;
  out->assign(reinterpret_cast<const char*>(value), length);
  return true;
}

bool TimeToSeconds(const ASN1_TIME* time, int64_t* seconds) {
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

// The one value of an unsigned attribute with the given type, or null when
// the attribute is absent.
ASN1_TYPE* UnsignedAttribute(PKCS7_SIGNER_INFO* signer, const ASN1_OBJECT* type) {
  const STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  const int index = X509at_get_attr_by_OBJ(attributes, type, -1);
  if (index < 0) return nullptr;
  X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, index);
  if (X509_ATTRIBUTE_count(attribute) < 1) return nullptr;
  return X509_ATTRIBUTE_get0_type(attribute, 0);
}

bool TokenSignersUseSignatureDigests(PKCS7* token) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
    if (SignatureDigest(OBJ_obj2nid(signer->digest_alg->algorithm)) == nullptr) return false;
  }
  return true;
}

TimestampOutcome VerifyRfc3161(PKCS7_SIGNER_INFO* signer, const ASN1_TYPE* value, int64_t* time) {
  if (value->type != V_ASN1_SEQUENCE) return TimestampOutcome::invalid;
  const unsigned char* p = value->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  if (!token || !PKCS7_type_is_signed(token.get())) return TimestampOutcome::invalid;
  TsTstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
  if (!info) return TimestampOutcome::invalid;

  // The token must stamp this signer's signature value, with hashes a
  // signature may use: a weak imprint or token signature could be forged to
  // keep an expired signer valid.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OCTET_STRING* stamped = TS_MSG_IMPRINT_get_msg(imprint);
  const ASN1_OCTET_STRING* signature = signer->enc_digest;
  std::string expected;
  if (!TokenSignersUseSignatureDigests(token.get()) || algorithm == nullptr || stamped == nullptr ||
      !Digest(SignatureDigest(OBJ_obj2nid(algorithm->algorithm)), signature->data,
              static_cast<size_t>(signature->length), &expected) ||
      expected.size() != static_cast<size_t>(stamped->length) ||
      std::memcmp(expected.data(), stamped->data, expected.size()) != 0) {
    return TimestampOutcome::invalid;
  }

  // The token's signature and its authority's chain (timestamping usage),
  // judged at the stamped time: the authority had to be valid when it
  // stamped, not today, or every stamp would die with its authority.
  int64_t stampedAt = 0;
  TsVerifyCtxPtr ctx(TS_VERIFY_CTX_new());
  X509StorePtr store = NewTrustedRootStore();
  if (!TimeToSeconds(TS_TST_INFO_get_time(info.get()), &stampedAt) || !ctx || !store) {
    return TimestampOutcome::invalid;
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(stampedAt));
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());  // the context owns it now
  if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return TimestampOutcome::invalid;
  *time = stampedAt;
  return TimestampOutcome::valid;
}

TimestampOutcome VerifyCountersignature(PKCS7* signedData, PKCS7_SIGNER_INFO* signer,
                                        const ASN1_TYPE* value, int64_t* time) {
  if (value->type != V_ASN1_SEQUENCE) return TimestampOutcome::invalid;
  const unsigned char* p = value->value.sequence->data;
  SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length));
  if (!counter || counter->issuer_and_serial == nullptr || counter->enc_digest == nullptr) {
    return TimestampOutcome::invalid;
  }
  STACK_OF(X509)* carried = signedData->d.sign->cert;
  X509* authority = X509_find_by_issuer_and_serial(carried, counter->issuer_and_serial->issuer,
                                                   counter->issuer_and_serial->serial);
  // Its message digest covers the signer's signature value.
  if (authority == nullptr ||
      !VerifySignedAttributes(counter.get(), authority,
                              std::string_view(reinterpret_cast<const char*>(signer->enc_digest->data),
                                               static_cast<size_t>(signer->enc_digest->length)))) {
    return TimestampOutcome::invalid;
  }
  const ASN1_TYPE* signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  if (signingTime == nullptr ||
      (signingTime->type != V_ASN1_UTCTIME && signingTime->type != V_ASN1_GENERALIZEDTIME) ||
      !TimeToSeconds(signingTime->value.utctime, time)) {
    return TimestampOutcome::invalid;
  }
  // The authority's chain as at the time it stamped.
  return VerifyAuthenticodeChain(authority, carried, time, XKU_TIMESTAMP) == kTrustSuccess
             ? TimestampOutcome::valid
             : TimestampOutcome::invalid;
}

}  // namespace

TimestampOutcome VerifySignerTimestamp(PKCS7* signedData, PKCS7_SIGNER_INFO* signer, int64_t* time) {
  *time = 0;
  ErrorQueueGuard guard;
  const Asn1ObjectPtr rfc3161(OBJ_txt2obj(kRfc3161TimestampOid, 1));
  if (!rfc3161) return TimestampOutcome::invalid;
  if (const ASN1_TYPE* token = UnsignedAttribute(signer, rfc3161.get()); token != nullptr) {
    return VerifyRfc3161(signer, token, time);
  }
  const ASN1_TYPE* counter = PKCS7_get_attribute(signer, NID_pkcs9_countersignature);
  if (counter != nullptr) return VerifyCountersignature(signedData, signer, counter, time);
  return TimestampOutcome::absent;
}

}  // namespace tmrk
