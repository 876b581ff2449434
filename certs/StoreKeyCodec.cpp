/*
 * Turns a private key into the bytes of a store key file and back. With no password the bytes are
 * a plain PKCS #8 PrivateKeyInfo; otherwise they are an encrypted PKCS #8 structure (X509_SIG)
 * built by PKCS8_encrypt with AES-256-CBC and 100000 iterations. Decoding tries the plain form
 * first, then the sealed one, and each form must fill the whole buffer. IsKeyFileEncrypted only
 * reads a file and tests whether it parses as the sealed form.
 */
#include "certs/StoreKeyCodec.h"

#include <climits>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/WipeOnExit.h"
#include "certs/FileBytes.h"

namespace tmrk {
namespace {

// Slow enough to make guessing the protecting password expensive, quick
// enough for one unlock per signing run.
constexpr int kKeyEncryptionIterations = 100000;

// A plain PKCS #8 key filling all of der, or null.
EvpPkeyPtr DecodePlainKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
  // in != end rejects trailing bytes. For example, a valid key followed by one stray byte gives
  // null.
  if (!info || in != end) return nullptr;
  return EvpPkeyPtr(EVP_PKCS82PKEY(info.get()));
}

X509SigPtr DecodeSealedKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  // The same whole-buffer rule applies as for the plain form, so either form is accepted only when
  // nothing follows it.
  X509SigPtr sealed(d2i_X509_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!sealed || in != end) return nullptr;
  return sealed;
}

}  // namespace

bool EncodeStoreKey(EVP_PKEY* key, const std::string& password, std::string* der) {
  der->clear();
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) {
    SetOpenSslError("cannot encode the private key");
    return false;
  }
  unsigned char* out = nullptr;
  int length = 0;
  // An empty password stores the key unencrypted.
  if (password.empty()) {
    length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  } else {
    // PKCS8_encrypt takes the length as an int, so a longer password is refused rather than
    // truncated.
    if (password.size() > static_cast<size_t>(INT_MAX)) {
      SetLastErrorCode(E_INVALIDARG_CODE);
      return false;
    }
    // A pbe nid of -1 selects PBES2 with the given cipher. A null salt of length 0 leaves the salt
    // choice to OpenSSL.
    X509SigPtr sealed(PKCS8_encrypt(-1, EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, 0,
                                    kKeyEncryptionIterations, info.get()));
    if (!sealed) {
      SetOpenSslError("cannot encrypt the private key");
      return false;
    }
    length = i2d_X509_SIG(sealed.get(), &out);
  }
  // This one check covers a failed i2d call in either branch.
  if (length <= 0) {
    SetOpenSslError("cannot encode the private key");
    return false;
  }
  der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  // The DER buffer from OpenSSL is zeroed before it is freed. Only the copy in der remains.
  OPENSSL_clear_free(out, static_cast<size_t>(length));
  return true;
}

bool DecodeStoreKey(std::string_view der, const std::string& password, EvpPkeyPtr* key) {
  ErrorQueueGuard guard;
  *key = DecodePlainKey(der);
  if (*key) return true;
  X509SigPtr sealed = DecodeSealedKey(der);
  if (!sealed) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The key file holds no PKCS #8 private key");
    return false;
  }
  // A sealed key with no password gets NTE_BAD_KEYSET, which keeps it apart from a wrong password.
  if (password.empty()) {
    SetLastErrorInfo(NTE_BAD_KEYSET_CODE,
                     "The private key is protected by a password; give it with -pass or -passfile");
    return false;
  }
  // A password too long for int is reported as one that does not open the key.
  Pkcs8InfoPtr info(password.size() > static_cast<size_t>(INT_MAX)
                        ? nullptr
                        : PKCS8_decrypt(sealed.get(), password.data(), static_cast<int>(password.size())));
  if (!info) {
    SetLastErrorInfo(ERROR_INVALID_PASSWORD_CODE, "The password does not open the private key");
    return false;
  }
  key->reset(EVP_PKCS82PKEY(info.get()));
  if (*key) return true;
  SetLastErrorFromOpenSsl("The private key cannot be read");
  return false;
}

bool IsKeyFileEncrypted(const std::string& keyPath) {
  ErrorQueueGuard guard;
  std::string der;
  WipeOnExit wipe(&der);
  if (!ReadPrivateFile(keyPath, kMaxCredentialFileSize, &der)) return false;
  // An unreadable file also gives false, the same answer as for a plain key.
  return DecodeSealedKey(der) != nullptr;
}

}  // namespace tmrk
