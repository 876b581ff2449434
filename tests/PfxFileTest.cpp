#include "certs/PfxFile.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "certs/Certificate.h"
#include "certs/PfxIterations.h"
#include "tests/TestPki.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::TempDir;

using X509AlgorPtr = std::unique_ptr<X509_ALGOR, FnDeleter<X509_ALGOR, X509_ALGOR_free>>;

const char kPassword[] = "secret";

// What a hostile file claims, put in after the file was made with small
// counts: making it with the claimed counts would run them.
struct Claims {
  int64_t macIterations = 0;           // 0: as made
  X509_ALGOR* certificateSafe = nullptr;  // replaces the encryption of the certificate safe
  X509_ALGOR* keyBag = nullptr;           // replaces the encryption of the shrouded key
  int keyIterations = 2;               // what the key bag is really made with
};

void Replace(X509_ALGOR* target, const X509_ALGOR* claimed) {
  if (claimed != nullptr) {
    ASSERT_EQ(X509_ALGOR_copy(target, claimed), 1);
  }
}

// A PFX with a 3DES certificate safe, a plain safe holding the AES
// (PBES2) shrouded key, and a SHA-256 MAC.
std::string MakePfx(const Issued& keyed, const Claims& claims) {
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS7)* safes = nullptr;
  std::string der;
  [&] {
    ASSERT_NE(PKCS12_add_cert(&certBags, keyed.cert.get()), nullptr);
    PKCS12_SAFEBAG* keyBag =
        PKCS12_add_key(&keyBags, keyed.key.get(), 0, claims.keyIterations, NID_aes_256_cbc, kPassword);
    ASSERT_NE(keyBag, nullptr);
    X509_ALGOR* keyAlgorithm = nullptr;
    X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(keyBag)), &keyAlgorithm, nullptr);
    Replace(keyAlgorithm, claims.keyBag);
    ASSERT_NE(PKCS12_add_safe(&safes, certBags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2, kPassword), 0);
    Replace(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm, claims.certificateSafe);
    ASSERT_NE(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr), 0);
    Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
    ASSERT_TRUE(p12);
    ASSERT_EQ(PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 2, EVP_sha256()), 1);
    if (claims.macIterations != 0) {
      const ASN1_INTEGER* iterations = nullptr;
      PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
      ASSERT_NE(iterations, nullptr);
      ASSERT_EQ(ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iterations), claims.macIterations), 1);
    }
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(p12.get(), &bytes);
    ASSERT_GT(length, 0);
    der.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
  }();
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return der;
}

// Every MAC check and decryption runs the count the file names; what the
// counts add up to is limited, and the file is refused before the
// derivation that would pass the limit runs. Real counts stay far below.
TEST(PfxFile, RefusesFilesThatAskForTooManyIterations) {
  TempDir dir;
  Pki pki(dir);
  const Issued leaf = pki.Leaf("Pfx Leaf");
  const X509AlgorPtr pbkdf2AtTheLimit(
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(kMaxPfxIterations), nullptr, 0, nullptr,
                        NID_hmacWithSHA256));
  const X509AlgorPtr pkcs12Pbe(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2'000'000'000, nullptr, 0));
  // 16384 * 8 * 128: 16 MiB of memory, 16 million block operations.
  const X509AlgorPtr scrypt(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 16384, 8, 128));
  ASSERT_TRUE(pbkdf2AtTheLimit && pkcs12Pbe && scrypt);

  struct Case {
    const char* name;
    Claims claims;
    bool loads;
  };
  const Case cases[] = {
      {"counts in use", Claims{}, true},
      {"a key under 600000 PBKDF2 iterations", Claims{0, nullptr, nullptr, 600'000}, true},
      {"a MAC of more than the limit", Claims{static_cast<int64_t>(kMaxPfxIterations) + 1}, false},
      {"a MAC beyond 64 bits", Claims{INT64_MAX}, false},
      {"a certificate safe of two billion", Claims{0, pkcs12Pbe.get()}, false},
      {"a key at the limit, after the MAC and the certificates", Claims{0, nullptr, pbkdf2AtTheLimit.get()}, false},
      {"a key under costly scrypt", Claims{0, nullptr, scrypt.get()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = MakePfx(leaf, c.claims);
    ASSERT_FALSE(bytes.empty());
    const std::string password = kPassword;
    PfxContents contents;
    ClearLastError();
    EXPECT_EQ(ReadPfx(bytes, &password, &contents), c.loads);
    if (c.loads) {
      X509* certificate = nullptr;
      EVP_PKEY* key = nullptr;
      EXPECT_TRUE(FindKeyedCertificate(contents, &certificate, &key));
      continue;
    }
    EXPECT_EQ(GetLastErrorCode(), E_FAIL_CODE);
    EXPECT_EQ(GetLastErrorInfo().text, "The PFX file asks for more than 10000000 key derivation iterations");
    // The certificate loader passes the reason on.
    const std::string path = dir.File("costly.pfx");
    test::WriteFile(path, bytes);
    Certificate certificate;
    EXPECT_FALSE(LoadFromFile(&certificate, path, &password));
    EXPECT_EQ(GetLastErrorInfo().text, "The PFX file asks for more than 10000000 key derivation iterations");
  }
}

}  // namespace
}  // namespace tmrk
