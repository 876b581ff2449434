#include <gtest/gtest.h>

#include "tests/PeTestImages.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::PeFixture;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

// The built tool, with the fixture CA as the only trusted root and a home of
// its own.
test::RunResult RunIsolated(const TempDir& dir, const std::vector<std::string>& args) {
  return RunTool(args, {"SSL_CERT_FILE=" + PeFixture("ca.pem"), "SSL_CERT_DIR=" + dir.path(),
                        "HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.File("data")});
}

TEST(VerifyExecutableCommand, PrintsTheStateOfEachImage) {
  TempDir dir;
  WriteFile(dir.File("fake.exe"), "MZ but no executable\n");
  const struct {
    std::string path;
    std::string expected;  // %s is the path
    int status;
  } cases[] = {
      {PeFixture("plugin64-signed.dll"), "The file '%s' has a valid digital signature\n", 0},
      {PeFixture("plugin32-signed.dll"), "The file '%s' has a valid digital signature\n", 0},
      {PeFixture("tool64-signed.exe"), "The file '%s' has a valid digital signature\n", 0},
      {PeFixture("plugin64-expired-ts.dll"), "The file '%s' has a valid digital signature\n", 0},
      {PeFixture("plugin64-tampered.dll"),
       "Error: The file '%s' has an invalid digital signature\n"
       "[err = 0X80096010] The signature does not match the image\n",
       1},
      {PeFixture("plugin64-garbage.dll"),
       "Error: The file '%s' has an invalid digital signature\n"
       "[err = 0X8009310B] The signature in the image cannot be decoded\n",
       1},
      {PeFixture("plugin64-selfsigned.dll"),
       "Error: The file '%s' doesn't have a trusted root certificate\n"
       "[err = 0X800B0109] The signer's chain ends in a root that is not trusted\n",
       1},
      {PeFixture("plugin64-expired.dll"),
       "Error: The file '%s' is not signed\n"
       "[err = 0X800B0101] A certificate of the signer's chain is outside its validity period\n",
       1},
      {PeFixture("plugin64-unknown-issuer.dll"),
       "Error: The file '%s' is not signed\n"
       "[err = 0X800B010A] The signer's chain cannot be built to a trusted root\n",
       1},
      {PeFixture("plugin64.dll"),
       "Error: The file '%s' is not signed\n[err = 0X800B0100] The image carries no signature\n", 1},
      {dir.File("fake.exe"),
       "Error: The file '%s' is not signed\n[err = 0X800B0003] The file is not a PE32 or PE32+ image\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, c.path);
    const std::string before = ReadFile(c.path);
    const test::RunResult run = RunIsolated(dir, {"-verify", c.path});
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(ReadFile(c.path), before);  // verify never changes the image
  }
}

TEST(VerifyExecutableCommand, NamesTheResolvedPath) {
  TempDir dir;
  WriteFile(dir.File("copy.dll"), ReadFile(PeFixture("plugin64-signed.dll")));
  const test::RunResult run = RunTool({"-verify", "./copy.dll"},
                                      {"SSL_CERT_FILE=" + PeFixture("ca.pem"), "SSL_CERT_DIR=" + dir.path(),
                                       "HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.File("data")},
                                      dir.path());
  EXPECT_EQ(run.out, "The file '" + dir.File("copy.dll") + "' has a valid digital signature\n");
  EXPECT_EQ(run.status, 0);
}

// A certificate file turns the check into a plugin signature check, which a
// code signature alone never passes; a file without MZ is no image, so it
// never gets the image messages.
TEST(VerifyExecutableCommand, CertificateFileAndTextFilesTakeOtherBranches) {
  TempDir dir;
  WriteFile(dir.File("script.cmd"), "echo hello\r\n");
  const test::RunResult plugin =
      RunIsolated(dir, {"-verify", "-cert", PeFixture("leaf.pem"), PeFixture("plugin64-signed.dll")});
  EXPECT_EQ(plugin.out.find("has a valid digital signature"), std::string::npos) << plugin.out;
  EXPECT_EQ(plugin.status, 1);
  const test::RunResult text = RunIsolated(dir, {"-verify", dir.File("script.cmd")});
  EXPECT_EQ(text.out.find("is not signed"), std::string::npos) << text.out;
  EXPECT_EQ(text.status, 1);
}

}  // namespace
}  // namespace tmrk
