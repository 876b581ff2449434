// The built tool on trust laid out as a system lays it out: SSL_CERT_FILE not
// set, so the bundle is OpenSSL's own file (which never holds a test root),
// and the roots in a hashed directory named by SSL_CERT_DIR.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "tests/PeTestImages.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// The tool with env on top of the current environment, SSL_CERT_FILE taken out.
RunResult RunWithoutBundle(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  // env -u strips SSL_CERT_FILE from what the tool inherits from the test process.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "SSL_CERT_FILE", TMRK_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> rest;
  for (const std::string& entry : env) {
    // The caller's entries are filtered as well, so none of them can set the bundle again.
    if (entry.rfind("SSL_CERT_FILE=", 0) != 0) rest.push_back(entry);
  }
  return test::RunProgram(argv, rest);
}

class TrustLayout : public ::testing::Test {
 protected:
  // Both directories start empty; each case picks one as SSL_CERT_DIR.
  TrustLayout() : pki_(dir_) {
    EXPECT_EQ(mkdir(hashed_.c_str(), 0700), 0);
    EXPECT_EQ(mkdir(empty_.c_str(), 0700), 0);
  }

  TempDir dir_;
  Pki pki_;
  // Declared after dir_, so these paths are built from an initialized directory.
  const std::string hashed_ = dir_.File("hashed");
  const std::string empty_ = dir_.File("empty");
};

TEST_F(TrustLayout, SignTrustsTheRootsOfTheDirectory) {
  // Only hashed_ receives the root, so the case using empty_ finds no trust anywhere.
  pki_.AddHashed(hashed_, pki_.root());
  const std::string pfx = pki_.WritePfx("signer.pfx", pki_.Leaf("Script Signer"));
  const std::string script = dir_.File("hello.cmd");
  const struct {
    const char* name;
    std::string directory;
    std::string output;
    int status;
  } cases[] = {
      {"root in the directory", hashed_, "The file '" + script + "' was properly signed\n", 0},
      {"root nowhere", empty_, "Error: Certificate is not valid '" + pfx + "'\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten each time so the second case signs an unsigned file again.
    WriteFile(script, "echo hello\r\n");
    std::vector<std::string> env = pki_.env();
    env.push_back("SSL_CERT_DIR=" + c.directory);
    const RunResult run = RunWithoutBundle({"-sign", "-cert", pfx, "-pass", "secret", script}, env);
    EXPECT_EQ(run.status, c.status);
    // Only the start of the output is compared, so text after the expected line does not matter.
    EXPECT_EQ(run.out.substr(0, c.output.size()), c.output);
  }
}

TEST_F(TrustLayout, ImageCheckTrustsTheRootsOfTheDirectory) {
  Issued ca;
  // The trusted root for the fixture images comes from a PEM file beside them; only its
  // certificate is set.
  BioPtr bio(BIO_new_file(test::PeFixture("ca.pem").c_str(), "r"));
  ASSERT_TRUE(bio);
  ca.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca.cert);
  pki_.AddHashed(hashed_, ca);
  // No PKI environment here; HOME and XDG_DATA_HOME point into the temporary directory so per-user
  // data lands there.
  const std::vector<std::string> env = {"SSL_CERT_DIR=" + hashed_, "HOME=" + dir_.path(),
                                        "XDG_DATA_HOME=" + dir_.File("data")};
  const struct {
    const char* image;
    std::string output;
  } cases[] = {
      {"plugin64-signed.dll", "has a valid digital signature\n"},
      {"plugin64-expired-ts.dll", "has a valid digital signature\n"},
      {"plugin64-selfsigned.dll",
       "doesn't have a trusted root certificate\n"
       "[err = 0X800B0109] The signer's chain ends in a root that is not trusted\n"},
      {"plugin64-unknown-issuer.dll",
       "is not signed\n[err = 0X800B010A] The signer's chain cannot be built to a trusted root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const RunResult run = RunWithoutBundle({"-verify", test::PeFixture(c.image)}, env);
    // Checked first so the suffix taken below stays within the output.
    ASSERT_GE(run.out.size(), c.output.size());
    // Only the end of the output is compared, since it also names the image path.
    EXPECT_EQ(run.out.substr(run.out.size() - c.output.size()), c.output);
  }
}

}  // namespace
}  // namespace tmrk
