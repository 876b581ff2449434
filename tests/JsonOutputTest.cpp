// -json: every field of the one object a run prints, read back through jq,
// and the exit status that goes with it.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "certs/Certificate.h"
#include "certs/PersonalStore.h"
#include "certs/StoreImport.h"
#include "plugin/EscapedHex.h"
#include "tests/JsonQuery.h"
#include "tests/PluginTestFiles.h"
#include "tests/TestPki.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::Issued;
using test::JsonFields;
using test::PeFixture;
using test::Pki;
using test::ReadFile;
using test::RunResult;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

// Each test writes this content before the tool runs, so a byte-for-byte compare shows whether the
// file changed.
const std::string kScript = "@echo off\r\necho hello\r\n";

// The text goes into double quotes without escaping, so it only suits strings with no quote or
// backslash, which is how JsonFields prints string values.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A certificate time as RFC 3339 UTC, read here through ASN1_TIME_to_tm.
std::string Rfc3339(const ASN1_TIME* time) {
  std::tm parts{};
  // EXPECT rather than ASSERT because the function returns a value; if conversion fails, the
  // zeroed tm still formats.
  EXPECT_EQ(ASN1_TIME_to_tm(time, &parts), 1);
  // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters plus the terminating NUL.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string Sha256Hex(const X509* cert) {
  // The fingerprint is taken over the certificate's DER encoding, as 64 lowercase hex digits.
  const std::string der = test::DerOf(cert);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string hex;
  // Two hex digits and a NUL.
  char two[3];
  for (unsigned char byte : digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// The leaves of a signer object, under prefix ("signer." or "certificates.0.").
std::string SignerFields(const std::string& prefix, const X509* cert, const std::string& subject,
                         const std::string& issuer, const std::string& serial) {
  // The leaves come in the order JsonFields reports them: subject, issuer, serialNumber,
  // notBefore, notAfter, sha256Fingerprint.
  return prefix + "subject = " + Quoted(subject) + "\n" + prefix + "issuer = " + Quoted(issuer) + "\n" + prefix +
         "serialNumber = " + Quoted(serial) + "\n" + prefix + "notBefore = " +
         Quoted(Rfc3339(X509_get0_notBefore(cert))) + "\n" + prefix + "notAfter = " +
         Quoted(Rfc3339(X509_get0_notAfter(cert))) + "\n" + prefix + "sha256Fingerprint = " +
         Quoted(Sha256Hex(cert)) + "\n";
}

std::string ErrorFields(const std::string& code, const std::string& message, const std::string& reason) {
  // The error object's three leaves in the order JsonFields reports them.
  return "error.code = " + Quoted(code) + "\nerror.message = " + Quoted(message) + "\nerror.reason = " +
         Quoted(reason) + "\n";
}

X509Ptr FixtureCertificate(const std::string& name) {
  FILE* file = std::fopen(PeFixture(name + ".pem").c_str(), "r");
  // A missing PEM beside the PE fixtures yields null, which FixtureSigner reports as a failure.
  if (file == nullptr) return nullptr;
  X509Ptr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return cert;
}

// The fixtures' certificates as the script that made them names them.
std::string FixtureSigner(const std::string& name, const std::string& subject, const std::string& issuer,
                          const std::string& serial) {
  const X509Ptr cert = FixtureCertificate(name);
  EXPECT_NE(cert, nullptr) << name;
  // When the certificate cannot be read, an empty string makes the caller's comparison fail
  // instead of dereferencing null.
  return cert ? SignerFields("signer.", cert.get(), subject, issuer, serial) : std::string();
}

// Signs in-process, where no chain check stands in the way, so that
// untrusted and expired signers make signatures too.
void SignText(const std::string& path, const Issued& signer, const std::string& comment, const std::string& label,
              int64_t time) {
  Certificate certificate;
  certificate.context = std::make_unique<CertificateContext>();
  // The context shares the Issued certificate and key, so the signer's own objects sign the file.
  certificate.context->certificate = ShareCertificate(signer.cert.get());
  certificate.context->privateKey = ShareKey(signer.key.get());
  bool readBack = false;
  // time is the signing time in seconds and label its source; the caller passes 0 and an empty
  // label for no time. readBack must come back true.
  ASSERT_TRUE(TextFileSigner().SignFile(path, certificate, comment, label, time, false, &readBack));
  EXPECT_TRUE(readBack);
}

class JsonOutputTest : public ::testing::Test {
 protected:
  // LC_ALL=C makes system error reasons such as "Is a directory" come out in English.
  JsonOutputTest() { env.push_back("LC_ALL=C"); }

  RunResult Run(const std::vector<std::string>& args) const { return RunTool(args, env); }

  TempDir dir;
  Pki pki{dir};
  // env is declared after pki, so pki.env() runs on a built PKI before the constructor body
  // appends to it.
  std::vector<std::string> env = pki.env();
};

TEST_F(JsonOutputTest, VerifyTextFiles) {
  const Issued leaf = pki.Leaf("Script Signer");
  const Issued lonely = pki.SelfSigned("Lonely Signer");
  const Issued expired = pki.ExpiredLeaf("Expired Signer");
  const std::string root = pki.root().commonName;
  // The issuer is given apart from the issued certificate, because a self-signed signer is its own
  // issuer.
  const auto signer = [](const Issued& issued, const std::string& issuer) {
    return SignerFields("signer.", issued.cert.get(), issued.commonName, issuer, issued.serialHex);
  };
  // 1615803753 seconds with label "ntp.example" reads back as the text
  // 03/15/2021/10/22/33/ntp.example, in the same seconds and source.
  const std::string released = "comment = \"Release\"\nsigningTime.text = \"03/15/2021/10/22/33/ntp.example\"\n"
                               "signingTime.seconds = 1615803753\nsigningTime.source = \"ntp.example\"\n";
  const std::string noPlugin = "pluginSignature = null\nerror = null\n";
  struct Case {
    const char* name;
    std::string file;
    std::string fields;  // after file and kind
    int status;
  };
  // The status is 0 only for a signed, intact and trusted file, 1 for any other verdict, and 2
  // when the file cannot be read.
  const Case cases[] = {
      {"trusted", "trusted.cmd",
       "signed = true\nintact = true\ntrusted = true\nchainStatus = 0\nstate = null\n" + signer(leaf, root) +
           released + noPlugin,
       0},
      // Self-signed and not among the trusted roots: untrusted root.
      {"untrusted", "untrusted.cmd",
       "signed = true\nintact = true\ntrusted = false\nchainStatus = 32\nstate = null\n" +
           signer(lonely, lonely.commonName) + released + noPlugin,
       1},
      // Not time valid; no comment, and a signing time of 0 that still is one.
      {"expired", "expired.cmd",
       "signed = true\nintact = true\ntrusted = false\nchainStatus = 1\nstate = null\n" + signer(expired, root) +
           "comment = \"\"\nsigningTime.text = \"01/01/1970/00/00/00/\"\nsigningTime.seconds = 0\n"
           "signingTime.source = \"\"\n" + noPlugin,
       1},
      // The signer is still who it is; only the content changed.
      {"altered", "altered.cmd",
       "signed = true\nintact = false\ntrusted = true\nchainStatus = 0\nstate = null\n" + signer(leaf, root) +
           released + noPlugin,
       1},
      {"unsigned", "unsigned.cmd",
       "signed = false\nintact = false\ntrusted = false\nchainStatus = null\nstate = null\nsigner = null\n"
       "comment = null\nsigningTime = null\n" + noPlugin,
       1},
      // A directory passes the existence check but cannot be read.
      {"unreadable", "folder",
       "signed = false\nintact = false\ntrusted = false\nchainStatus = null\nstate = null\nsigner = null\n"
       "comment = null\nsigningTime = null\npluginSignature = null\n" +
           ErrorFields("0X00000015", "Unable to read file '" + dir.File("folder") + "'", "Is a directory"),
       2},
  };
  for (const char* name : {"trusted.cmd", "untrusted.cmd", "expired.cmd", "altered.cmd", "unsigned.cmd"}) {
    WriteFile(dir.File(name), kScript);
  }
  // The altered script is signed exactly like the trusted one, so the only difference left is the
  // byte changed below.
  SignText(dir.File("trusted.cmd"), leaf, "Release", "ntp.example", 1615803753);
  SignText(dir.File("untrusted.cmd"), lonely, "Release", "ntp.example", 1615803753);
  SignText(dir.File("expired.cmd"), expired, "", "", 0);
  SignText(dir.File("altered.cmd"), leaf, "Release", "ntp.example", 1615803753);
  std::string bytes = ReadFile(dir.File("altered.cmd"));
  // "@echo" becomes "@Echo" in the content the signature covers, while the signature block stays
  // untouched.
  bytes[1] = 'E';
  WriteFile(dir.File("altered.cmd"), bytes);
  // A directory passes the existence check but cannot be read.
  std::filesystem::create_directory(dir.File("folder"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    // -json anywhere among the options, in any letter case.
    for (const auto& args : {std::vector<std::string>{"-verify", "-json", path},
                             std::vector<std::string>{"-JSON", "-verify", path}}) {
      const RunResult run = Run(args);
      // JsonFields flattens the object into one "path = value" line per leaf. The whole flattened
      // text is compared, so a field that is added, missing or moved fails the case.
      EXPECT_EQ(JsonFields(run.out), "file = " + Quoted(path) + "\nkind = \"text\"\n" + c.fields);
      EXPECT_EQ(run.status, c.status);
    }
  }
}

// With -cert the plugin signature is checked against the file's signer. An
// image then passes on its plugin signature, as without -json; a text file
// needs an intact, trusted signature and a valid plugin signature.
TEST_F(JsonOutputTest, VerifyWithAPluginCertificate) {
  const std::vector<std::string> fixtureEnv = test::FixtureTrustEnv(dir);
  const std::string pluginDer = test::FixtureDer(dir, "plugin");
  const std::string leafDer = test::FixtureDer(dir, "leaf");
  // The endorsement is the plugin key's OpenSSL signature over the leaf certificate, encoded as
  // escaped hex for -pluginsign. It matches only when the file's signer is that leaf.
  const std::string endorsement = EncodeEscapedHex(test::OpensslPluginSignature(dir, "plugin", leafDer, ""));
  const std::string script = dir.File("plugin.cmd");
  WriteFile(script, kScript);
  // The script is signed with the fixture leaf's PFX (password "pw") under the fixture trust, so
  // its signer is the certificate the endorsement names.
  ASSERT_EQ(RunTool({"-sign", "-cert", test::FixturePfx(dir, "leaf"), "-pass", "pw", script}, fixtureEnv).status, 0);

  const std::string leafSigner = FixtureSigner("leaf", "Fixture Code Signer", "Fixture Root CA", "1002");
  const std::string selfSigner =
      FixtureSigner("selfsigned", "Fixture Self-Signed Signer", "Fixture Self-Signed Signer", "1005");
  // An executable's verdict has a null chainStatus and a named state; a text file's is the
  // reverse.
  const std::string image = "chainStatus = null\n";
  const std::string noText = "comment = null\nsigningTime = null\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string file;
    std::string fields;  // after file and kind
    int status;
  };
  // An executable passes on its plugin signature alone. A text file needs both -pluginsign and a
  // valid endorsement before pluginSignature.checked becomes true.
  const Case cases[] = {
      {"endorsed library", {"-cert", pluginDer}, PeFixture("plugin64-endorsed-signed.dll"),
       "signed = true\nintact = true\ntrusted = true\n" + image + "state = \"Valid\"\n" + leafSigner + noText +
           "pluginSignature.checked = true\npluginSignature.valid = true\nerror = null\n",
       0},
      // The publisher is self-signed: the plugin signature decides.
      {"endorsed library of an untrusted publisher", {"-cert", pluginDer},
       PeFixture("plugin64-endorsed-selfsigned.dll"),
       "signed = true\nintact = true\ntrusted = false\n" + image + "state = \"UntrustedRoot\"\n" + selfSigner +
           noText + "pluginSignature.checked = true\npluginSignature.valid = true\nerror = null\n",
       0},
      {"library without an endorsement", {"-cert", pluginDer}, PeFixture("plugin64-signed.dll"),
       "signed = true\nintact = true\ntrusted = true\n" + image + "state = \"Valid\"\n" + leafSigner + noText +
           "pluginSignature.checked = true\npluginSignature.valid = false\n" +
           ErrorFields("0X80090006",
                       "The file '" + PeFixture("plugin64-signed.dll") + "' doesn't have a valid digital signature",
                       "The plugin signature does not match the signer's certificate"),
       1},
      {"unloadable certificate", {"-cert", dir.File("none.der")}, PeFixture("plugin64-signed.dll"),
       "signed = false\nintact = false\ntrusted = false\n" + image + "state = null\nsigner = null\n" + noText +
           "pluginSignature.checked = false\npluginSignature.valid = false\n" +
           ErrorFields("0X00000002", "Unable to load certificate '" + dir.File("none.der") + "'",
                       "No such file or directory"),
       2},
      {"endorsed script", {"-cert", pluginDer, "-pluginsign", endorsement}, script,
       "signed = true\nintact = true\ntrusted = true\nchainStatus = 0\nstate = null\n" + leafSigner +
           "comment = \"\"\nsigningTime.text = \"01/01/1970/00/00/00/\"\nsigningTime.seconds = 0\n"
           "signingTime.source = \"\"\npluginSignature.checked = true\npluginSignature.valid = true\n"
           "error = null\n",
       0},
      // The endorsement of another publisher.
      {"script with a foreign endorsement", {"-cert", pluginDer, "-pluginsign", endorsement + "\\x00"}, script,
       "signed = true\nintact = true\ntrusted = true\nchainStatus = 0\nstate = null\n" + leafSigner +
           "comment = \"\"\nsigningTime.text = \"01/01/1970/00/00/00/\"\nsigningTime.seconds = 0\n"
           "signingTime.source = \"\"\npluginSignature.checked = true\npluginSignature.valid = false\n" +
           ErrorFields("0X80090006", "The file '" + script + "' doesn't have a valid digital signature",
                       "The plugin signature does not match the signer's certificate"),
       1},
      // A certificate alone checks nothing on a text file.
      {"script with a certificate alone", {"-cert", pluginDer}, script,
       "signed = true\nintact = true\ntrusted = true\nchainStatus = 0\nstate = null\n" + leafSigner +
           "comment = \"\"\nsigningTime.text = \"01/01/1970/00/00/00/\"\nsigningTime.seconds = 0\n"
           "signingTime.source = \"\"\npluginSignature.checked = false\npluginSignature.valid = false\n"
           "error = null\n",
       0},
  };
  std::vector<std::string> runEnv = fixtureEnv;
  runEnv.push_back("LC_ALL=C");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-verify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // -json goes after the case's options and just before the file name.
    args.insert(args.end(), {"-json", c.file});
    const RunResult run = RunTool(args, runEnv);
    // Only the script is a text file; every other file in the table is a PE fixture.
    const std::string kind = c.file == script ? "text" : "executable";
    EXPECT_EQ(JsonFields(run.out), "file = " + Quoted(c.file) + "\nkind = " + Quoted(kind) + "\n" + c.fields);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST_F(JsonOutputTest, VerifyEachExecutableState) {
  // The file starts with "MZ" but is not a PE image, so it is treated as an executable that
  // carries no signature.
  WriteFile(dir.File("fake.exe"), "MZ but no executable\n");
  const std::string leafSigner = FixtureSigner("leaf", "Fixture Code Signer", "Fixture Root CA", "1002");
  struct Case {
    std::string file;
    std::string fields;  // signed to signer
    std::string error;   // empty: null
  };
  // Each executable maps to its state and error; status 0 applies only when the error is empty.
  const Case cases[] = {
      {PeFixture("plugin64-signed.dll"), "signed = true\nintact = true\ntrusted = true\nchainStatus = null\n"
                                         "state = \"Valid\"\n" + leafSigner, ""},
      {PeFixture("plugin64-tampered.dll"),
       "signed = true\nintact = false\ntrusted = false\nchainStatus = null\nstate = \"Invalid\"\n" + leafSigner,
       ErrorFields("0X80096010", "The file '" + PeFixture("plugin64-tampered.dll") + "' has an invalid digital signature",
                   "The signature does not match the image")},
      // A signature that does not decode names no signer.
      {PeFixture("plugin64-garbage.dll"),
       "signed = true\nintact = false\ntrusted = false\nchainStatus = null\nstate = \"Invalid\"\nsigner = null\n",
       ErrorFields("0X8009310B", "The file '" + PeFixture("plugin64-garbage.dll") + "' has an invalid digital signature",
                   "The signature in the image cannot be decoded")},
      {PeFixture("plugin64-selfsigned.dll"),
       "signed = true\nintact = true\ntrusted = false\nchainStatus = null\nstate = \"UntrustedRoot\"\n" +
           FixtureSigner("selfsigned", "Fixture Self-Signed Signer", "Fixture Self-Signed Signer", "1005"),
       ErrorFields("0X800B0109",
                   "The file '" + PeFixture("plugin64-selfsigned.dll") + "' doesn't have a trusted root certificate",
                   "The signer's chain ends in a root that is not trusted")},
      // NotSigned, yet signed and intact: only the signer has expired.
      {PeFixture("plugin64-expired.dll"),
       "signed = true\nintact = true\ntrusted = false\nchainStatus = null\nstate = \"NotSigned\"\n" +
           FixtureSigner("expired", "Fixture Expired Signer", "Fixture Root CA", "1003"),
       ErrorFields("0X800B0101", "The file '" + PeFixture("plugin64-expired.dll") + "' is not signed",
                   "A certificate of the signer's chain is outside its validity period")},
      {PeFixture("plugin64.dll"),
       "signed = false\nintact = false\ntrusted = false\nchainStatus = null\nstate = \"NotSigned\"\nsigner = null\n",
       ErrorFields("0X800B0100", "The file '" + PeFixture("plugin64.dll") + "' is not signed",
                   "The image carries no signature")},
      {dir.File("fake.exe"),
       "signed = false\nintact = false\ntrusted = false\nchainStatus = null\nstate = \"NotSigned\"\nsigner = null\n",
       ErrorFields("0X800B0003", "The file '" + dir.File("fake.exe") + "' is not signed",
                   "The file is not a PE32 or PE32+ image")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult run = RunTool({"-verify", "-json", c.file}, test::FixtureTrustEnv(dir));
    EXPECT_EQ(JsonFields(run.out), "file = " + Quoted(c.file) + "\nkind = \"executable\"\n" + c.fields +
                                       "comment = null\nsigningTime = null\npluginSignature = null\n" +
                                       (c.error.empty() ? "error = null\n" : c.error));
    EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
  }
}

// issigned answers with status 0 whether or not the file is signed.
TEST_F(JsonOutputTest, IsSigned) {
  const std::string signedScript = dir.File("signed.cmd");
  WriteFile(signedScript, kScript);
  // The signer is self-signed and untrusted, so the text result depends only on the block being
  // present.
  SignText(signedScript, pki.SelfSigned("Anyone"), "", "", 0);  // only the block counts
  WriteFile(dir.File("plain.cmd"), kScript);
  std::filesystem::create_directory(dir.File("folder"));
  const struct {
    std::string file;
    const char* kind;
    const char* isSigned;
    std::string error;
    int status;
  } cases[] = {
      {signedScript, "text", "true", "error = null\n", 0},
      {dir.File("plain.cmd"), "text", "false", "error = null\n", 0},
      {PeFixture("plugin64-signed.dll"), "executable", "true", "error = null\n", 0},
      {PeFixture("plugin64-selfsigned.dll"), "executable", "false", "error = null\n", 0},
      {dir.File("folder"), "text", "false",
       ErrorFields("0X00000015", "Unable to read file '" + dir.File("folder") + "'", "Is a directory"), 2},
  };
  std::vector<std::string> runEnv = test::FixtureTrustEnv(dir);
  runEnv.push_back("LC_ALL=C");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // -marker, which issigned does not need here, must not disturb the JSON output.
    const RunResult run = RunTool({"-issigned", c.file, "-json", "-marker", ";;;"}, runEnv);
    // An issigned object carries only file, kind, signed and error.
    EXPECT_EQ(JsonFields(run.out), "file = " + Quoted(c.file) + "\nkind = " + Quoted(c.kind) +
                                       "\nsigned = " + c.isSigned + "\n" + c.error);
    EXPECT_EQ(run.status, c.status);
  }
}

// Every entry, with its key state: the usual list shows only those that
// can sign.
TEST_F(JsonOutputTest, StoreListWithProtectedAndPlainKeys) {
  const Issued plain = pki.Leaf("Plain Key");
  const Issued locked = pki.Leaf("Protected Key");
  const Issued keyless = pki.Leaf("No Key");
  const std::string plainThumbprint = pki.AddStoreEntry(plain, true);
  const std::string keylessThumbprint = pki.AddStoreEntry(keyless, false);
  std::string lockedThumbprint;
  {
    // ScopedEnvironment makes the in-process import write to this test's store instead of the
    // user's.
    test::ScopedEnvironment scoped(pki.env());
    CertificateContext context;
    context.certificate = ShareCertificate(locked.cert.get());
    context.privateKey = ShareKey(locked.key.get());
    // Importing with the password "key pass" stores a protected key, reported below as
    // keyProtected = true.
    ASSERT_TRUE(ImportToStore(context, "key pass", &lockedThumbprint));
  }
  struct Entry {
    std::string thumbprint;
    const Issued* issued;
    const char* hasKey;
    const char* keyProtected;
  };
  std::vector<Entry> entries = {{plainThumbprint, &plain, "true", "false"},
                                {lockedThumbprint, &locked, "true", "true"},
                                {keylessThumbprint, &keyless, "false", "false"}};
  // The store lists entries by thumbprint, so the expected array is sorted the same way.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.thumbprint < b.thumbprint; });  // store order
  std::string expected;
  for (size_t i = 0; i < entries.size(); ++i) {
    // JsonFields names array elements by their index, as "certificates.0." and so on.
    const std::string prefix = "certificates." + std::to_string(i) + ".";
    const Issued& issued = *entries[i].issued;
    expected += SignerFields(prefix, issued.cert.get(), issued.commonName, pki.root().commonName, issued.serialHex) +
                prefix + "hasKey = " + entries[i].hasKey + "\n" + prefix + "keyProtected = " +
                entries[i].keyProtected + "\n";
  }
  const RunResult run = Run({"-info", "-json", "-certlist"});
  EXPECT_EQ(JsonFields(run.out), expected + "error = null\n");
  EXPECT_EQ(run.status, 0);

  TempDir emptyDir;
  // A PKI in a fresh directory has no store, and the list is an empty array with no error.
  const RunResult empty = RunTool({"-info", "-certlist", "-json"}, Pki(emptyDir).env());
  EXPECT_EQ(JsonFields(empty.out), "certificates = []\nerror = null\n");
  EXPECT_EQ(empty.status, 0);

  // With a plain file in place of the store, the list is still printed as an empty array beside
  // the error, and the status is 2.
  std::filesystem::remove_all(pki.storeDir());
  WriteFile(pki.storeDir(), "not a directory");
  const RunResult broken = Run({"-info", "-certlist", "-json"});
  EXPECT_EQ(JsonFields(broken.out),
            "certificates = []\n" +
                ErrorFields("0X00000014", "Unable to obtain the certificates in the personal store", "Not a directory"));
  EXPECT_EQ(broken.status, 2);
}

// An argument error stops the run before any command, also when -json comes
// after it; the error is the message the usual lines would print. Commands
// without a JSON form never run.
TEST_F(JsonOutputTest, ArgumentErrorsAndCommandsWithoutJson) {
  const std::string script = dir.File("x.cmd");
  WriteFile(script, kScript);
  const std::string pfx = pki.WritePfx("signer.pfx", pki.Leaf("Signer"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing file", {"-verify", "-json", dir.File("none.cmd")}, "User file not found '" + dir.File("none.cmd") + "'."},
      {"stop before -json", {"-verify", "-issigned", "-json", script},
       "Only one user command can be used at once for the tool"},
      {"-json last", {"-verify", script, "-json"}, "Missing argument to option '-json'"},
      {"second file name", {"-verify", script, "other.cmd", "-json", "-force"},
       "Filename argument was already specified (was set to '" + script + "')"},
      {"argument that is no UTF-8", {"-verify", "-comment", "\xFF", "-json", script},
       "Argument 3 is not valid UTF-8 text"},
      {"no file name", {"-json", "-verify"}, "Unable to execute command 'verify' - filename missing."},
      {"no command", {"-json", script}, "Missing or unknown arguments to run tool."},
      {"info without certlist", {"-info", "-json"}, "Missing argument(s) to user command 'info' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Run(c.args);
    // An argument error carries code 0X00000000 and an empty reason, with the plain-output message
    // as its text.
    EXPECT_EQ(JsonFields(run.out), ErrorFields("0X00000000", c.message, ""));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(ReadFile(script), kScript);
  }
  // No case got far enough to create the personal store.
  EXPECT_FALSE(std::filesystem::exists(pki.storeDir()));

  // Commands without a JSON form ignore -json, as they ignore every option
  // they do not use: the same lines, status and file as without it.
  const std::vector<std::vector<std::string>> ignoring = {
      {"-sign", "-cert", pfx, "-pass", "secret", "-json", script},
      {"-remove", "-json", script},
      {"-json", "-help"},
      {"-info", "-json", "-cert", pfx, "-pass", "secret", "-plugincert", pfx},
  };
  for (const auto& args : ignoring) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // The same arguments without -json, for comparison.
    std::vector<std::string> plain;
    for (const std::string& arg : args) {
      if (arg != "-json") plain.push_back(arg);
    }
    // The script is reset before each of the two runs, so both start from the same bytes.
    WriteFile(script, kScript);
    const RunResult with = Run(args);
    const std::string fileWith = ReadFile(script);
    WriteFile(script, kScript);
    const RunResult without = Run(plain);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(fileWith, ReadFile(script));
  }
  WriteFile(script, kScript);

  // A stop with a cause carries its code and words.
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const RunResult pipe = Run({"-verify", "-json", dir.File("pipe")});
  EXPECT_EQ(JsonFields(pipe.out), ErrorFields("0X80070057", "Unable to access user file '" + dir.File("pipe") + "'.",
                                              "The name is neither a file nor a directory"));
  EXPECT_EQ(pipe.status, 2);
}

// File names are bytes: a quote, a backslash and a line break are escaped,
// and a directory name that is no UTF-8 turns into U+FFFD, so the object
// still parses and names the file.
TEST_F(JsonOutputTest, FileNamesThatAreNoPlainText) {
  // The folder name holds bytes that are not valid UTF-8, and the expected path shows three U+FFFD
  // characters in their place.
  const std::string folder = dir.File("bad\xFF\xE2\x82" "dir");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // A quote, a backslash and a line break, which the JSON string must escape.
  const std::string name = "a\"b\\c\nd.cmd";
  WriteFile(folder + "/" + name, kScript);
  const std::string shown = dir.File("bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "dir") + "/" + name;
  for (const auto& [command, status] : {std::pair{"-verify", 1}, std::pair{"-issigned", 0}}) {
    SCOPED_TRACE(command);
    // The tool runs inside folder with a relative name, so the file it reports is the absolute
    // path it builds.
    const RunResult run = RunTool({command, "-json", name}, env, folder);
    EXPECT_NE(JsonFields(run.out), "");
    // jq decodes the escaped string, so its output is compared with the raw expected path.
    const RunResult file = test::Jq(run.out, ".file");
    ASSERT_EQ(file.status, 0) << run.out;
    EXPECT_EQ(file.out, shown);
    EXPECT_EQ(run.status, status);
  }
}

}  // namespace
}  // namespace tmrk
