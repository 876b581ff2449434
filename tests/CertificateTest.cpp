/*
 * Tests LoadFromFile across file kinds, passwords and PFX layouts; what a copy of a Certificate
 * shares; and that CertificateThumbprint refuses to work without a digest. The fixture gives each
 * test a temporary directory, a Pki rooted there and the Pki's environment. PFX, DER and PEM files
 * are written by the Pki or by the openssl command and then loaded back. Some tests run the tool
 * as a child process to check its output and which modules it loads.
 */
#include "certs/Certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/LastError.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::PfxCipher;
using test::PfxSpec;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;

// The buffer starts zeroed, so a missing common name gives an empty string, and longer names are
// cut to fit the buffer.
std::string CommonNameOf(const X509* cert) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  return text;
}

class CertificateTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pki pki{dir};
  ScopedEnvironment env{pki.env()};
};

TEST_F(CertificateTest, LoadsEachKindOfFile) {
  const Issued leaf = pki.Leaf("Pfx Leaf");
  const Issued other = pki.Leaf("Unkeyed First");
  const Issued second = pki.Leaf("Keyed Second");

  const std::string aes = pki.WritePfx("aes.pfx", leaf, "secret");
  PfxSpec legacySpec;
  legacySpec.cipher = PfxCipher::legacy;
  legacySpec.certificates = {&leaf};
  legacySpec.keyed = &leaf;
  const std::string legacy = pki.WritePfx("legacy.pfx", legacySpec);
  const std::string emptyPassword = pki.WritePfx("empty.pfx", leaf, "");
  PfxSpec twoSpec;
  twoSpec.certificates = {&other, &second};
  twoSpec.keyed = &second;
  const std::string two = pki.WritePfx("two.pfx", twoSpec);
  PfxSpec certOnlySpec;
  certOnlySpec.certificates = {&leaf, &other};
  const std::string certOnly = pki.WritePfx("certonly.pfx", certOnlySpec);
  const std::string der = pki.WriteDer("leaf.cer", leaf);
  const std::string pem = pki.WritePem("leaf.pem", leaf);
  test::WriteFile(dir.File("empty.bin"), "");
  // One byte less in a valid PFX, and one byte more after a valid DER, give files that must fail
  // to parse rather than load a prefix.
  const std::string aesBytes = test::ReadFile(aes);
  test::WriteFile(dir.File("cut.pfx"), aesBytes.substr(0, aesBytes.size() - 1));
  test::WriteFile(dir.File("der-plus-byte.cer"), test::ReadFile(der) + "x");

  struct Case {
    const char* name;
    std::string path;
    // nullopt passes a null password pointer, which is distinct from an empty password.
    std::optional<std::string> password;
    const char* commonName;  // null: does not load
    bool key;
    // The number of certificates kept in certStore, or 0 when there is no store.
    int storeSize;
  };
  // A PFX with an empty password loads with no password or an empty one, but not with any other.
  // DER ignores whatever password is given.
  const Case cases[] = {
      {"AES PFX", aes, "secret", "Pfx Leaf", true, 1},
      {"legacy RC2/3DES PFX", legacy, "secret", "Pfx Leaf", true, 1},
      {"empty-password PFX, no password", emptyPassword, std::nullopt, "Pfx Leaf", true, 1},
      {"empty-password PFX, empty password", emptyPassword, "", "Pfx Leaf", true, 1},
      {"only the second certificate keyed", two, "secret", "Keyed Second", true, 2},
      {"DER, no password", der, std::nullopt, "Pfx Leaf", false, 0},
      {"DER, any password", der, "whatever", "Pfx Leaf", false, 0},
      {"wrong password", aes, "Secret", nullptr, false, 0},
      {"password on an empty-password PFX", emptyPassword, "secret", nullptr, false, 0},
      {"PFX needs its password", aes, std::nullopt, nullptr, false, 0},
      {"no certificate has a key", certOnly, "secret", nullptr, false, 0},
      {"PEM text", pem, std::nullopt, nullptr, false, 0},
      {"empty file", dir.File("empty.bin"), std::nullopt, nullptr, false, 0},
      {"missing file", dir.File("nothing.pfx"), "secret", nullptr, false, 0},
      {"directory", dir.path(), std::nullopt, nullptr, false, 0},
      {"PFX cut short", dir.File("cut.pfx"), "secret", nullptr, false, 0},
      {"DER with a trailing byte", dir.File("der-plus-byte.cer"), std::nullopt, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate certificate;
    const bool loaded =
        LoadFromFile(&certificate, c.path, c.password ? &*c.password : nullptr);
    ASSERT_EQ(loaded, c.commonName != nullptr);
    if (!loaded) {
      // A failed load leaves the Certificate empty.
      EXPECT_TRUE(certificate.empty());
      continue;
    }
    const CertificateContext& context = *certificate.context;
    EXPECT_EQ(CommonNameOf(context.certificate.get()), c.commonName);
    EXPECT_EQ(context.privateKey != nullptr, c.key);
    if (c.key) {
      // Matching the certificate's public key to the private key proves that the keyed certificate
      // was chosen. For two.pfx that is the second one.
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(context.certificate.get()), context.privateKey.get()), 1);
    }
    EXPECT_EQ(context.certStore ? sk_X509_num(context.certStore.get()) : 0, c.storeSize);
    // Loading a file sets neither keyFile nor the personal-store mark.
    EXPECT_TRUE(context.keyFile.empty());
    EXPECT_FALSE(certificate.installedInPersonalStore);
  }
}

// Files from the openssl command, with current or legacy ciphers, load with their key and keep
// both certificates in certStore.
TEST_F(CertificateTest, LoadsPfxFilesThatTheOpensslCommandWrites) {
  if (test::RunProgram({"/usr/bin/openssl", "version"}).status != 0) {
    GTEST_SKIP() << "no openssl command";
  }
  const Issued leaf = pki.Leaf("Peer Leaf");
  const Issued extra = pki.Leaf("Peer Extra");
  const std::string cert = pki.WritePem("peer.pem", leaf);
  const std::string extraCert = pki.WritePem("extra.pem", extra);
  // The key is written to a PEM file without encryption, for the command's -inkey.
  BioPtr keyOut(BIO_new_file(dir.File("peer.key").c_str(), "w"));
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), leaf.key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr),
            1);
  // Reset closes the file, so its contents are complete before the command reads it.
  keyOut.reset();
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    const std::string out = dir.File(legacy ? "legacy.pfx" : "current.pfx");
    std::vector<std::string> argv = {"/usr/bin/openssl", "pkcs12", "-export", "-in", cert,
                                     "-inkey", dir.File("peer.key"), "-certfile", extraCert,
                                     "-passout", "pass:peer", "-out", out};
    if (legacy) argv.push_back("-legacy");
    ASSERT_EQ(test::RunProgram(argv).status, 0);
    Certificate certificate;
    const std::string password = "peer";
    ASSERT_TRUE(LoadFromFile(&certificate, out, &password));
    EXPECT_EQ(CommonNameOf(certificate.context->certificate.get()), "Peer Leaf");
    EXPECT_TRUE(certificate.context->privateKey);
    EXPECT_EQ(sk_X509_num(certificate.context->certStore.get()), 2);
  }
}

// Loading the legacy module costs a run a few milliseconds; only a file
// whose bags need a retired cipher may make the tool load it. The dynamic
// linker's own report says which modules the run loaded.
TEST_F(CertificateTest, TheLegacyProviderLoadsOnlyForAFileThatNeedsIt) {
  const Issued leaf = pki.Leaf("Pfx Leaf");
  PfxSpec legacySpec;
  legacySpec.cipher = PfxCipher::legacy;
  legacySpec.certificates = {&leaf};
  legacySpec.keyed = &leaf;
  // A wrong password is also expected to load the legacy module and to report that the certificate
  // cannot be loaded.
  const struct {
    const char* name;
    std::string pfx;
    const char* password;
    bool loadsLegacy;
    std::string output;
  } cases[] = {
      {"current ciphers", pki.WritePfx("current.pfx", leaf), "secret", false, "was properly signed"},
      {"retired ciphers", pki.WritePfx("legacy.pfx", legacySpec), "secret", true,
       "was properly signed"},
      {"wrong password", pki.WritePfx("wrong.pfx", leaf), "nope", true, "Unable to load certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir.File("script.cmd");
    // A one-line script with a CRLF line end gives the tool a text file to sign.
    test::WriteFile(script, "echo hello\r\n");
    std::vector<std::string> env = pki.env();
    // LD_DEBUG=files makes the dynamic linker report each object it loads on standard error, which
    // is where the legacy module's path is looked for.
    env.push_back("LD_DEBUG=files");
    const test::RunResult run =
        test::RunTool({"-sign", "-cert", c.pfx, "-pass", c.password, script}, env);
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("ossl-modules/legacy.so") != std::string::npos, c.loadsLegacy);
  }
}

TEST_F(CertificateTest, WrongPasswordLeavesAReason) {
  const Issued leaf = pki.Leaf("Leaf");
  const std::string path = pki.WritePfx("leaf.pfx", leaf, "secret");
  const std::string wrong = "nope";
  Certificate certificate;
  // Clearing first makes sure the nonzero code read afterwards comes from this failed load.
  ClearLastError();
  EXPECT_FALSE(LoadFromFile(&certificate, path, &wrong));
  EXPECT_NE(GetLastErrorCode(), 0u);
  EXPECT_FALSE(GetLastErrorInfo().text.empty());
}

TEST_F(CertificateTest, LoadingAPfxWritesNothingToDisk) {
  const Issued leaf = pki.Leaf("Leaf");
  const std::string path = pki.WritePfx("leaf.pfx", leaf, "secret");
  const std::string password = "secret";
  {
    Certificate certificate;
    ASSERT_TRUE(LoadFromFile(&certificate, path, &password));
    // A copy is made and released as well, so neither loading nor copying may leave a file behind.
    const Certificate copy(certificate);
  }
  // Neither the home nor the data directory gained a file.
  for (const char* sub : {"home", "data"}) {
    EXPECT_TRUE(std::filesystem::is_empty(dir.File(sub))) << sub;
  }
}

TEST_F(CertificateTest, CopySharesTheCertificateAndItsKeyLinkOnly) {
  const Issued leaf = pki.Leaf("Leaf");
  const std::string password = "secret";
  Certificate source;
  ASSERT_TRUE(LoadFromFile(&source, pki.WritePfx("leaf.pfx", leaf), &password));
  source.installedInPersonalStore = true;  // a copy must never inherit the mark
  {
    const Certificate copy(source);
    ASSERT_FALSE(copy.empty());
    // Equal pointers: the copy shares the source's certificate and key objects.
    EXPECT_EQ(copy.context->certificate.get(), source.context->certificate.get());
    EXPECT_EQ(copy.context->privateKey.get(), source.context->privateKey.get());
    // Neither the certificate store nor the signer info is carried over to the copy.
    EXPECT_FALSE(copy.context->certStore);
    EXPECT_EQ(copy.context->signerInfo, nullptr);
    EXPECT_FALSE(copy.installedInPersonalStore);
  }
  // The source survives its copy's release.
  EXPECT_EQ(CommonNameOf(source.context->certificate.get()), "Leaf");
  source.installedInPersonalStore = false;

  const Certificate empty;
  const Certificate emptyCopy(empty);
  EXPECT_TRUE(emptyCopy.empty());

  Certificate stored;
  stored.context = std::make_unique<CertificateContext>();
  stored.context->certificate = ShareCertificate(leaf.cert.get());
  // A certificate linked to a key file by path passes that path on to its copy.
  stored.context->keyFile = "/somewhere/abc.key";
  const Certificate storedCopy(stored);
  EXPECT_EQ(storedCopy.context->keyFile, "/somewhere/abc.key");
}

// A thumbprint names a store file: when no SHA-1 can be had, there must be
// no name at all rather than one made of whatever a buffer held.
TEST_F(CertificateTest, NoThumbprintWithoutADigest) {
  const Issued leaf = pki.Leaf("Thumbprint");
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);  // no FIPS provider: nothing fetches
  std::string hex = "stale";
  const bool made = CertificateThumbprint(leaf.cert.get(), &hex);
  // The default properties are restored before any assertion, so a failure cannot leave later
  // tests unable to fetch digests.
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  EXPECT_FALSE(made);
  EXPECT_EQ(hex, "");
  ASSERT_TRUE(CertificateThumbprint(leaf.cert.get(), &hex));
  // With digests available again, the thumbprint matches the one the test helper computes.
  EXPECT_EQ(hex, test::ThumbprintOf(leaf.cert.get()));
}

}  // namespace
}  // namespace tmrk
