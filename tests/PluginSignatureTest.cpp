/*
 * Tests signing and checking plugin signatures against certificate fixtures that the openssl
 * command builds into a temporary directory. One test signs once, then checks the same signature
 * under each single change of key, endorsed certificate, comment or bytes, and only the unchanged
 * case passes. The other feeds missing files, a key-less certificate, an EC key and a wrong
 * password to the compute call, expecting a failure that empties the output and sets a given last
 * error code.
 */
#include <gtest/gtest.h>

#include "base/LastError.h"
#include "plugin/PluginSignature.h"
#include "tests/PluginTestFiles.h"

namespace tmrk {
namespace {

using test::TempDir;

class PluginSignatureTest : public ::testing::Test {
 protected:
  // Loads a fixture as a record: a PFX with its key, or a DER certificate.
  static CertificateContext Load(const std::string& path, const std::string& password = "pw") {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; a failed load still returns the default context.
    CertificateContext context;
    EXPECT_TRUE(LoadFile(&context, path, &password)) << path;
    return context;
  }

  // Members are built in declaration order, so the directory must come first: both fixtures below
  // are written into it.
  TempDir dir;
  const std::string pluginPfx = test::FixturePfx(dir, "plugin");
  const std::string leafDer = test::FixtureDer(dir, "leaf");
};

// The check takes exactly what signing made: the same key, certificate and
// comment, and no byte changed.
TEST_F(PluginSignatureTest, ChecksOnlyTheSameKeyCertificateAndComment) {
  const CertificateContext key = Load(pluginPfx);
  const CertificateContext leaf = Load(leafDer);
  const CertificateContext other = Load(test::FixtureDer(dir, "selfsigned"));
  const CertificateContext otherKey = Load(test::FixturePfx(dir, "other-plugin"));
  std::string signature;
  ASSERT_TRUE(SignOrVerifyPluginSignature(key, leaf, {"Release"}, &signature));
  ASSERT_EQ(signature.size(), kPluginSignatureSize);

  std::string changed = signature;
  // Flipping the lowest bit of one byte keeps the length at kPluginSignatureSize, so only the
  // content can make the check fail.
  changed[5] = static_cast<char>(changed[5] ^ 1);
  const struct {
    const char* name;
    const CertificateContext& key;
    const CertificateContext& endorsed;
    CommentList comments;
    std::string signature;
    bool valid;
  } cases[] = {
      {"as signed", key, leaf, {"Release"}, signature, true},
      {"without the comment", key, leaf, {}, signature, false},
      {"another comment", key, leaf, {"Releasf"}, signature, false},
      {"another certificate", key, other, {"Release"}, signature, false},
      {"another plugin key", otherKey, leaf, {"Release"}, signature, false},
      {"a changed byte", key, leaf, {"Release"}, changed, false},
      {"octets in signing order", key, leaf, {"Release"}, std::string(signature.rbegin(), signature.rend()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the pointed-to string a call gets cannot carry into the next
    // case.
    std::string checked = c.signature;
    EXPECT_EQ(SignOrVerifyPluginSignature(c.key, c.endorsed, c.comments, &checked), c.valid);
    if (!c.valid) {
      // Every refused case leaves the same last error code, whatever input was changed.
      EXPECT_EQ(GetLastErrorCode(), 0x80090006u);
    }
  }
}

TEST_F(PluginSignatureTest, ComputeFailsWithoutAFileAKeyOrAnRsaKey) {
  // An EC plugin-signing key: refused with words, never a crash.
  const std::string ecKey = dir.File("ec.key");
  // openssl makes a self-signed P-256 certificate and key, then packs them with password "pw", so
  // the only difference from the plugin PFX is the key type.
  const std::string ecPfx = dir.File("ec.pfx");
  ASSERT_EQ(test::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", ecKey, "-out", dir.File("ec.pem"),
                              "-subj", "/CN=EC Plugin Key", "-days", "2"})
                .status,
            0);
  ASSERT_EQ(test::RunProgram({"/usr/bin/openssl", "pkcs12", "-export", "-inkey", ecKey, "-in", dir.File("ec.pem"),
                              "-out", ecPfx, "-passout", "pass:pw"})
                .status,
            0);
  // The certificate-without-key case hands the DER file in as the PFX, with an empty password.
  const struct {
    const char* name;
    std::string pfx;
    std::string password;
    std::string certificate;
    uint32_t code;
  } cases[] = {
      {"no PFX file", dir.File("missing.pfx"), "pw", leafDer, 2},
      {"no certificate file", pluginPfx, "pw", dir.File("missing.der"), 2},
      {"a certificate without its key", leafDer, "", leafDer, 0x80090016u},
      {"an EC key", ecPfx, "pw", leafDer, 0x80070057u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filled, so the check below shows that a failure clears the output.
    std::string signature = "stale";
    EXPECT_FALSE(ComputePluginSignature(c.pfx, c.password, c.certificate, {}, &signature));
    EXPECT_EQ(signature, "");
    EXPECT_EQ(GetLastErrorCode(), c.code) << GetLastErrorInfo().text;
  }
  // A wrong password is only required to fail; no error code is checked.
  std::string wrongPassword;
  EXPECT_FALSE(ComputePluginSignature(pluginPfx, "not it", leafDer, {}, &wrongPassword));
}

}  // namespace
}  // namespace tmrk
