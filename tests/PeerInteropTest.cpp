// Independent peers agree with the tool: what it signs verifies with the
// openssl command and GnuTLS certtool, and what the openssl command signs
// verifies in the tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "base/SignedFile.h"
#include "crypto/DetachedSignature.h"
#include "crypto/SignatureReader.h"
#include "tests/PeerFiles.h"
#include "tests/TestPki.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::Issued;
using test::BlockSignature;
using test::Pki;
using test::ReadFile;
using test::RunProgram;
using test::RunResult;
using test::RunTool;
using test::ScopedEnvironment;
using test::SignedData;
using test::TempDir;
using test::WriteFile;

const std::string kScript = "@echo off\r\necho hello\r\n";
constexpr const char* kOpenSsl = "/usr/bin/openssl";
constexpr const char* kCertTool = "/usr/bin/certtool";

std::string KeyPem(const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  EXPECT_TRUE(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
  return path;
}

class PeerInterop : public ::testing::Test {
 protected:
  PeerInterop()
      : pki_(dir_),
        leaf_(pki_.Leaf("Script Signer")),
        rootPem_(pki_.WritePem("root.pem", pki_.root())),
        script_(dir_.File("hello.cmd")) {
    WriteFile(script_, kScript);
  }

  TempDir dir_;
  Pki pki_;
  Issued leaf_;
  std::string rootPem_;
  std::string script_;
};

TEST_F(PeerInterop, ToolSignatureVerifiesWithOpenSslAndCertTool) {
  const std::string pfx = pki_.WritePfx("signer.pfx", leaf_, "secret");
  ASSERT_EQ(RunTool({"-sign", "-cert", pfx, "-pass", "secret", "-time", "-comment", "Release", script_},
                    pki_.env()).status, 0);
  const std::string signature = BlockSignature(script_);
  Certificate signer;
  SignatureExtras extras;
  ASSERT_TRUE(ReadSignature(signature, &signer, &extras));
  ASSERT_EQ(extras.comment, u"Release");
  WriteFile(dir_.File("sig.der"), signature);
  WriteFile(dir_.File("signed-data"), SignedData(kScript, extras));
  WriteFile(dir_.File("content-only"), kScript);

  const RunResult cms = RunProgram({kOpenSsl, "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                    dir_.File("sig.der"), "-content", dir_.File("signed-data"), "-CAfile",
                                    rootPem_, "-purpose", "any", "-out", "/dev/null"});
  EXPECT_EQ(cms.status, 0) << cms.err;
  // Without the extras the signature does not hold: they are signed too.
  EXPECT_NE(RunProgram({kOpenSsl, "cms", "-verify", "-binary", "-inform", "DER", "-in",
                        dir_.File("sig.der"), "-content", dir_.File("content-only"), "-CAfile",
                        rootPem_, "-purpose", "any", "-out", "/dev/null"}).status, 0);

  const RunResult print = RunProgram({kOpenSsl, "cms", "-cmsout", "-print", "-noout", "-inform",
                                      "DER", "-in", dir_.File("sig.der")});
  ASSERT_EQ(print.status, 0);
  EXPECT_NE(print.out.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("object: X509v3 Subject Key Identifier (2.5.29.14)"), std::string::npos);

  if (access(kCertTool, X_OK) != 0) GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
  const RunResult gnutls = RunProgram({kCertTool, "--p7-verify", "--inder", "--infile",
                                       dir_.File("sig.der"), "--load-data", dir_.File("signed-data"),
                                       "--load-ca-certificate", rootPem_});
  EXPECT_EQ(gnutls.status, 0) << gnutls.out << gnutls.err;
  EXPECT_EQ(RunProgram({kCertTool, "--p7-verify", "--inder", "--infile", dir_.File("sig.der"),
                        "--load-data", dir_.File("content-only"), "--load-ca-certificate",
                        rootPem_}).status == 0,
            false);
}

// The openssl command signs content + extras; the test adds the extras
// attribute and the block; the tool must accept it and show the extras.
TEST_F(PeerInterop, OpenSslSignatureVerifiesInTheTool) {
  const std::string certPem = pki_.WritePem("signer.pem", leaf_);
  const std::string keyPem = KeyPem(dir_.File("signer.key"), leaf_.key.get());
  SignatureExtras extras{u"From openssl", u""};
  FormatSigningTime(1615803753, u"Time from this computer", &extras.timeText);
  WriteFile(dir_.File("signed-data"), SignedData(kScript, extras));
  std::u16string text;
  ASSERT_TRUE(BuildExtrasText(extras.timeText, extras.comment, &text));
  const std::string extrasBytes = ExtrasBytes(text);

  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"no signed attributes", {"-noattr"}},
      {"with signed attributes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kOpenSsl, "cms", "-sign", "-binary", "-md", "sha256",
                                     "-in", dir_.File("signed-data"), "-signer", certPem, "-inkey",
                                     keyPem, "-outform", "DER", "-out", dir_.File("peer.der")};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(RunProgram(argv).status, 0);

    const std::string der = ReadFile(dir_.File("peer.der"));
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    ASSERT_EQ(ASN1_OCTET_STRING_set(octets.get(),
                                    reinterpret_cast<const unsigned char*>(extrasBytes.data()),
                                    static_cast<int>(extrasBytes.size())), 1);
    ASSERT_EQ(PKCS7_add_attribute(si, NID_subject_key_identifier, V_ASN1_OCTET_STRING, octets.get()), 1);
    (void)octets.release();
    std::string signature(static_cast<size_t>(i2d_PKCS7(p7.get(), nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(signature.data());
    ASSERT_EQ(i2d_PKCS7(p7.get(), &out), static_cast<int>(signature.size()));

    WriteFile(script_, kScript);
    {
      SignedFile file;
      ASSERT_TRUE(file.Open(script_, true, false));
      ASSERT_TRUE(WriteBlock(file, TextFileSigner(), signature));
    }
    const RunResult verify = RunTool({"-verify", script_}, pki_.env());
    EXPECT_NE(verify.out.find("The file '" + script_ + "' has a valid digital signature\n"),
              std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("\tComment : From openssl\n"), std::string::npos);
    EXPECT_NE(verify.out.find("\tTimestamp : 03/15/2021/10/22/33/Time from this computer\n"),
              std::string::npos);
    EXPECT_NE(verify.out.find("\tTime Server : Time from this computer\n"), std::string::npos);

    // One changed content byte and the tool says so.
    std::string bytes = ReadFile(script_);
    bytes[0] = '#';
    WriteFile(script_, bytes);
    EXPECT_NE(RunTool({"-verify", script_}, pki_.env()).out.find("does not have a valid digital signature"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tmrk
