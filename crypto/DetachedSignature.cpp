#include "crypto/DetachedSignature.h"

#include <openssl/objects.h>

#include <cstdio>
#include <ctime>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"

namespace tmrk {
namespace {


bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// A failed signing step: OpenSSL's own reason when it gave one, otherwise
// the key is what is missing.
void TraceSigningFailure(const char* step) {
  if (ERR_peek_error() != 0) {
    SetOpenSslError(step);
    return;
  }
  SetLastErrorCode(NTE_BAD_KEYSET_CODE);
  TraceError(NTE_BAD_KEYSET_CODE, step);
}

// The private-key signature over a finished digest: PKCS #1 v1.5 with the
// DigestInfo for RSA, the plain signature for ECDSA.
bool SignDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, std::string* value) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, in, digest.size()) != 1) return false;
  value->assign(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(value->data()), &size, in,
                    digest.size()) != 1) {
    return false;
  }
  value->resize(size);
  return true;
}

}  // namespace

void FormatSigningTime(int64_t time, const std::u16string& label, std::u16string* timeText) {
  timeText->clear();
  const time_t seconds = static_cast<time_t>(time);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) != nullptr && utc.tm_year >= -1900 && utc.tm_year <= 9999 - 1900) {
    char text[80];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d/%02d/%02d/%02d/", utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    for (const char* p = text; *p != '\0'; ++p) timeText->push_back(static_cast<char16_t>(*p));
  }
  timeText->append(label);
}

bool BuildExtrasText(const std::u16string& timeText, const std::u16string& comment,
                     std::u16string* text) {
  text->clear();
  if (timeText.empty() && comment.empty()) return false;
  size_t commentUnits = comment.size();
  if (commentUnits > kMaxCommentUnits) {
    commentUnits = kMaxCommentUnits;
    // Cutting between the halves of a pair would store an ill-formed text.
    if (IsHighSurrogate(comment[commentUnits - 1])) --commentUnits;
  }
  const std::string count = std::to_string(timeText.size());
  for (char c : count) text->push_back(static_cast<char16_t>(c));
  text->push_back(u';');
  text->append(timeText);
  text->append(comment, 0, commentUnits);
  return true;
}

std::string ExtrasBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(2 * text.size() + 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

const EVP_MD* SignatureDigest(int algorithmNid) {
  int mdNid = NID_undef;
  int keyNid = NID_undef;
  if (OBJ_find_sigid_algs(algorithmNid, &mdNid, &keyNid) == 1) algorithmNid = mdNid;
  switch (algorithmNid) {
    case NID_sha1: return EVP_sha1();
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

const EVP_MD* DigestOfCertificate(const X509* certificate) {
  return certificate != nullptr ? SignatureDigest(X509_get_signature_nid(certificate)) : nullptr;
}

bool DigestSignedData(const EVP_MD* md, const ContentSource& content,
                      const std::string& extrasBytes, std::string* digest, uint64_t* chunks) {
  digest->clear();
  *chunks = 0;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    SetOpenSslError("cannot start the digest");
    return false;
  }
  bool digestFailed = false;
  const bool read = content([&](std::string_view chunk) {
    ++*chunks;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
      digestFailed = true;
      return false;
    }
    return true;
  });
  if (digestFailed) {
    SetOpenSslError("cannot digest the content");
    return false;
  }
  if (!read) {
    TraceError(E_FAIL_CODE, "cannot read the content");
    return false;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestUpdate(ctx.get(), extrasBytes.data(), extrasBytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), value, &size) != 1) {
    SetOpenSslError("cannot digest the signature extras");
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(value), size);
  return true;
}

bool SignDetached(const Certificate& certificate, const SignatureExtras& extras,
                  const ContentSource& content, std::string* signature) {
  ErrorQueueGuard guard;
  signature->clear();
  if (certificate.empty() || !certificate.context->certificate || !content) {
    TraceError(E_POINTER_CODE, "no signing certificate or content");
    return false;
  }
  X509* x509 = certificate.context->certificate.get();
  EVP_PKEY* key = certificate.context->privateKey.get();
  if (key == nullptr || X509_check_private_key(x509, key) != 1) {
    TraceSigningFailure("the certificate has no matching private key");
    return false;
  }
  const EVP_MD* md = DigestOfCertificate(x509);
  if (md == nullptr) {
    SetLastErrorCode(E_INVALIDARG_CODE);
    TraceError(E_INVALIDARG_CODE, "the certificate's signature algorithm has no supported digest");
    return false;
  }

  std::u16string extrasText;
  const bool hasExtras = BuildExtrasText(extras.timeText, extras.comment, &extrasText);
  const std::string extrasBytes = hasExtras ? ExtrasBytes(extrasText) : std::string();

  std::string digest;
  uint64_t chunks = 0;
  if (!DigestSignedData(md, content, extrasBytes, &digest, &chunks)) return false;
  if (chunks == 0) {
    TraceError(E_INVALIDARG_CODE, "no content to sign");
    return false;
  }

  Pkcs7Ptr p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1 || PKCS7_set_detached(p7.get(), 1) != 1 ||
      PKCS7_add_certificate(p7.get(), x509) != 1) {
    TraceSigningFailure("cannot build the signed message");
    return false;
  }
  // Borrowed: the message owns its signer.
  PKCS7_SIGNER_INFO* signer = PKCS7_add_signature(p7.get(), x509, key, md);
  std::string value;
  if (signer == nullptr || !SignDigest(key, md, digest, &value) ||
      ASN1_STRING_set(signer->enc_digest, value.data(), static_cast<int>(value.size())) != 1) {
    TraceSigningFailure("cannot sign the content");
    return false;
  }
  if (hasExtras) {
    Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(),
                                         reinterpret_cast<const unsigned char*>(extrasBytes.data()),
                                         static_cast<int>(extrasBytes.size())) != 1) {
      return false;
    }
    // The attribute takes the string over only when it succeeds.
    if (PKCS7_add_attribute(signer, NID_subject_key_identifier, V_ASN1_OCTET_STRING,
                            octets.get()) != 1) {
      return false;
    }
    (void)octets.release();
  }

  const int size = i2d_PKCS7(p7.get(), nullptr);
  if (size <= 0) {
    TraceSigningFailure("cannot encode the signature");
    return false;
  }
  signature->assign(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature->data());
  if (i2d_PKCS7(p7.get(), &out) != size) {
    signature->clear();
    TraceSigningFailure("cannot encode the signature");
    return false;
  }
  return true;
}

}  // namespace tmrk
