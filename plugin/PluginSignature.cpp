#include "plugin/PluginSignature.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/DetachedSignature.h"
#include "crypto/DetachedVerify.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

constexpr uint32_t kErrorFileNotFound = 2;

bool IsRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

bool NotRsa() {
  SetLastErrorInfo(E_INVALIDARG_CODE, "The plugin-signing key is not an RSA key");
  return false;
}

// SHA-1 over the endorsed certificate's DER and then each comment element.
bool HashEndorsement(const X509* endorsed, const CommentList& comments, std::string* digest) {
  std::string der;
  if (!CertificateDer(endorsed, &der)) return false;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), der.data(), der.size()) != 1) {
    SetOpenSslError("cannot hash the endorsed certificate");
    return false;
  }
  for (const std::string& comment : comments) {
    if (EVP_DigestUpdate(ctx.get(), comment.data(), comment.size()) != 1) {
      SetOpenSslError("cannot hash the comment");
      return false;
    }
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1) {
    SetOpenSslError("cannot hash the endorsement");
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(value), length);
  return true;
}

// A PKCS #1 v1.5 operation context with the SHA-1 DigestInfo.
EvpPkeyCtxPtr NewRsaSha1Context(EVP_PKEY* key, bool forSigning) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || (forSigning ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1) {
    return nullptr;
  }
  return ctx;
}

bool SignDigest(EVP_PKEY* key, const std::string& digest, std::string* signature) {
  EvpPkeyCtxPtr ctx = NewRsaSha1Context(key, true);
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  size_t size = 0;
  if (!ctx || EVP_PKEY_sign(ctx.get(), nullptr, &size, in, digest.size()) != 1) {
    SetOpenSslError("cannot sign the endorsement");
    return false;
  }
  std::string value(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &size, in, digest.size()) != 1) {
    SetOpenSslError("cannot sign the endorsement");
    return false;
  }
  value.resize(size);
  std::reverse(value.begin(), value.end());
  *signature = std::move(value);
  return true;
}

bool VerifyDigest(EVP_PKEY* key, const std::string& digest, const std::string& signature) {
  EvpPkeyCtxPtr ctx = NewRsaSha1Context(key, false);
  if (!ctx) {
    SetOpenSslError("cannot check the plugin signature");
    return false;
  }
  std::string value(signature.rbegin(), signature.rend());
  if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1) {
    return true;
  }
  ERR_clear_error();
  SetLastErrorInfo(NTE_BAD_SIGNATURE_CODE, "The plugin signature does not match the signer's certificate");
  TraceError(NTE_BAD_SIGNATURE_CODE, "the plugin signature does not check");
  return false;
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (!path.empty() && stat(path.c_str(), &st) == 0) return true;
  SetLastErrorFromErrno(ENOENT);
  TraceError(kErrorFileNotFound, "no file at " + path);
  return false;
}

}  // namespace

bool SignOrVerifyPluginSignature(const CertificateContext& key, const CertificateContext& endorsed,
                                 const CommentList& comments, std::string* signature) {
  ErrorQueueGuard guard;
  if (signature == nullptr || !key.certificate || !endorsed.certificate) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  const bool signMode = signature->empty();
  EVP_PKEY* publicKey = X509_get0_pubkey(key.certificate.get());
  if (signMode && !key.privateKey) {
    SetLastErrorInfo(NTE_BAD_KEYSET_CODE, "The plugin-signing certificate has no private key");
    return false;
  }
  if (!IsRsa(publicKey) || (signMode && !IsRsa(key.privateKey.get()))) return NotRsa();

  std::string digest;
  if (!HashEndorsement(endorsed.certificate.get(), comments, &digest)) return false;
  if (!signMode) return VerifyDigest(publicKey, digest, *signature);

  std::string fresh;
  if (!SignDigest(key.privateKey.get(), digest, &fresh)) return false;
  // A key that does not belong to its certificate would make signatures
  // that no check accepts; they are refused here.
  if (!VerifyDigest(publicKey, digest, fresh)) return false;
  *signature = std::move(fresh);
  return true;
}

bool ComputePluginSignature(const CertificateContext& key, const std::string& certificatePath,
                            const CommentList& comments, std::string* signature) {
  if (signature == nullptr) return false;
  signature->clear();
  if (!FileExists(certificatePath)) return false;
  CertificateContext endorsed;
  if (!LoadFile(&endorsed, certificatePath, nullptr)) return false;
  return SignOrVerifyPluginSignature(key, endorsed, comments, signature);
}

bool ComputePluginSignature(const std::string& pfxPath, const std::string& password,
                            const std::string& certificatePath, const CommentList& comments,
                            std::string* signature) {
  if (signature == nullptr) return false;
  signature->clear();
  if (!FileExists(pfxPath) || !FileExists(certificatePath)) return false;
  CertificateContext key;
  if (!LoadFile(&key, pfxPath, &password)) return false;
  return ComputePluginSignature(key, certificatePath, comments, signature);
}

}  // namespace tmrk
