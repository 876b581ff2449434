// Signing with a key that stays on a token: a SoftHSM token made in the
// test's directory holds the signer's key and certificate, and the tool
// reaches it through the PKCS #11 provider. What it signs must be the very
// bytes a PFX with the same key gives, and every failure must leave the
// file alone.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "certs/KeyUri.h"
#include "crypto/SignatureReader.h"
#include "tests/PeerFiles.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::ReadFile;
using test::RunProgram;
using test::RunResult;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

const std::string kScript = "@echo off\r\necho hello\r\n";
constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoftHsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";
constexpr const char* kOpenSsl = "/usr/bin/openssl";
constexpr const char* kCertTool = "/usr/bin/certtool";
const std::string kPin = "1234";
const std::string kKeyUri = "pkcs11:token=test;object=signer;type=private";
const std::string kCertUri = "pkcs11:token=test;object=signer;type=cert";

std::string ProviderModule() { return std::string(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) + "/pkcs11.so"; }

// What is missing for a token test, or empty.
std::string MissingTokenTools() {
  for (const std::string& path : {std::string(kSoftHsmModule), std::string(kSoftHsmUtil), std::string(kPkcs11Tool)}) {
    if (access(path.c_str(), R_OK) != 0) return path + " (softhsm2, opensc)";
  }
  if (access(ProviderModule().c_str(), R_OK) != 0) return ProviderModule() + " (pkcs11-provider)";
  return {};
}

// A PIN that a user put into a URI never reaches a message.
TEST(KeyUriText, ShownUriDropsThePinValueWherever) {
  // Each case pairs a URI as given with the text the tool may show for it.
  struct Case {
    const char* uri;
    const char* shown;
  };
  // The PIN is dropped as a path attribute after ';' and as a query attribute after '?' or '&',
  // whatever the letter case of its name. The ';' or '&' before it goes too, and a '&' after it
  // when it comes first in the query. A pin-source and a plain file path stay as they are.
  const Case cases[] = {
      {"pkcs11:token=a;object=b", "pkcs11:token=a;object=b"},
      {"pkcs11:token=a;pin-value=1234;object=b", "pkcs11:token=a;object=b"},
      {"pkcs11:PIN-VALUE=1234;token=a", "pkcs11:token=a"},
      {"pkcs11:token=a;pin-value=1234", "pkcs11:token=a"},
      {"pkcs11:token=a?pin-value=1234", "pkcs11:token=a"},
      {"pkcs11:token=a?module-path=/m.so&pin-value=1234", "pkcs11:token=a?module-path=/m.so"},
      {"pkcs11:token=a?pin-value=1234&module-path=/m.so", "pkcs11:token=a?module-path=/m.so"},
      {"pkcs11:token=a?pin-source=file:/pin", "pkcs11:token=a?pin-source=file:/pin"},
      {"/keys/signer.pem", "/keys/signer.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ShownUri(c.uri), c.shown);
    // CarriesPinValue must be true exactly when ShownUri changed the text. For example, the
    // pin-source case comes back unchanged and so must not count as carrying a PIN.
    EXPECT_EQ(CarriesPinValue(c.uri), std::string(c.uri) != c.shown);
  }
}

// What stops a -key run before any token is asked needs no token to test.
TEST(KeyOption, StopsBeforeATokenLeaveTheFileAlone) {
  // Like the fixture below, the case table needs a PKI for its certificate but no token, so this
  // test runs even where SoftHSM is not installed.
  TempDir dir;
  Pki pki(dir);
  const Issued leaf = pki.Leaf("Token Signer");
  const std::string der = pki.WriteDer("signer.der", leaf);
  const std::string script = dir.File("hello.cmd");
  WriteFile(script, kScript);
  // No provider can be found where OpenSSL looks for modules, and no
  // configuration loads one.
  ASSERT_EQ(RunProgram({"/bin/mkdir", dir.File("no-modules")}).status, 0);
  // An empty configuration named through OPENSSL_CONF stops a machine-wide file from loading the
  // provider, which would hide the "no provider" case.
  WriteFile(dir.File("openssl.cnf"), "");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string message;
  };
  // Only the first case adds environment entries. In the other three the tool must stop on the
  // options or the certificate file before it looks for a provider.
  const Case cases[] = {
      {"no provider", {"-key", kKeyUri, "-cert", der, "-pass", kPin},
       {"OPENSSL_MODULES=" + dir.File("no-modules"), "OPENSSL_CONF=" + dir.File("openssl.cnf")},
       "Error: Unable to load the private key '" + kKeyUri +
           "'\n[err = 0X80004005] no provider for 'pkcs11:' URIs; install the PKCS #11 provider\n"},
      {"key without certificate", {"-key", kKeyUri, "-pass", kPin}, {},
       "Error: Missing argument(s) to user command 'sign' ('key' needs 'cert', the signer's certificate)\n"},
      {"key with a serial number", {"-key", kKeyUri, "-cert", der, "-certser", leaf.serialHex}, {},
       "Error: Only one of 'key' and 'certser' can name the signing key\n"},
      {"certificate file that is no certificate", {"-key", kKeyUri, "-cert", script, "-pass", kPin}, {},
       "Error: Unable to load certificate '" + script +
           "'\n[err = 0X80070057] The file is neither a DER nor a PEM certificate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command comes first, the case's options next, and the file name last, the same order
    // every run in this file uses.
    std::vector<std::string> args = {"-sign"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(script);
    // The case's entries are appended after the PKI's own, so each run still finds the test's
    // store and trust.
    std::vector<std::string> env = pki.env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const RunResult sign = RunTool(args, env);
    EXPECT_EQ(sign.status, 1);
    // Only the start of the output is compared, so whatever follows the message does not affect
    // the case.
    EXPECT_EQ(sign.out.substr(0, c.message.size()), c.message) << sign.out;
    // Comparing against kScript shows that a refused run left every byte of the script unchanged.
    EXPECT_EQ(ReadFile(script), kScript);
  }
}

// Each test gets a fresh directory, PKI, leaf certificate and script from the constructor. SetUp
// then builds a SoftHSM token in that directory that holds the leaf's key and certificate.
class HardwareKey : public ::testing::Test {
 protected:
  // Members are initialised in declaration order (dir_, pki_, leaf_, script_), so pki_ can use
  // dir_ here. Moving those fields would hand pki_ a directory that is not built yet.
  HardwareKey() : pki_(dir_), leaf_(pki_.Leaf("Token Signer")), script_(dir_.File("hello.cmd")) {
    WriteFile(script_, kScript);
  }

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP ends SetUp here, so no token is built and the test body does not run.
    GTEST_SKIP() << "the PKCS #11 provider opens the token's module with RTLD_DEEPBIND, which "
                    "AddressSanitizer refuses to run";
#endif
    const std::string missing = MissingTokenTools();
    // A missing tool skips the test with the path and the package to install rather than failing
    // it.
    if (!missing.empty()) GTEST_SKIP() << "no token to test with: " << missing << " is not installed";
    // The configuration keeps the token store inside the test directory, and env() points
    // SOFTHSM2_CONF at it. Both softhsm2-util and the module loaded by the tool therefore see the
    // same token.
    WriteFile(dir_.File("softhsm2.conf"), "directories.tokendir = " + dir_.File("tokens") +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // The directory named in directories.tokendir is created before --init-token writes the token
    // into it.
    ASSERT_EQ(RunProgram({"/bin/mkdir", dir_.File("tokens")}).status, 0);
    // Label "test" is what token=test in kKeyUri and kCertUri matches; the user PIN is kPin.
    const RunResult init = RunProgram({kSoftHsmUtil, "--init-token", "--free", "--label", "test", "--pin", kPin,
                                       "--so-pin", "5678"}, env());
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    {
      // The key is written as PEM PKCS #8 with no cipher, so softhsm2-util can import it without a
      // passphrase. The inner block closes the BIO, and so the file, before the import reads it.
      BioPtr bio(BIO_new_file(dir_.File("signer.p8").c_str(), "w"));
      ASSERT_TRUE(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), leaf_.key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr));
    }
    // Label "signer" and id 01 are what object=signer in kKeyUri matches.
    const RunResult key = RunProgram({kSoftHsmUtil, "--import", dir_.File("signer.p8"), "--token", "test",
                                      "--label", "signer", "--id", "01", "--pin", kPin}, env());
    ASSERT_EQ(key.status, 0) << key.out << key.err;
    // The certificate goes on the token under the same id and label as the key. WriteDer also
    // leaves signer.der in dir_, which later tests open as dir_.File("signer.der").
    const RunResult cert = RunProgram({kPkcs11Tool, "--module", kSoftHsmModule, "--login", "--pin", kPin,
                                       "--write-object", pki_.WriteDer("signer.der", leaf_), "--type", "cert",
                                       "--id", "01", "--label", "signer"}, env());
    ASSERT_EQ(cert.status, 0) << cert.out << cert.err;
  }

  // The test's PKI and token, and the provider's module named outright so
  // that no configuration of the machine plays a part.
  std::vector<std::string> env() const {
    std::vector<std::string> entries = pki_.env();
    entries.push_back("SOFTHSM2_CONF=" + dir_.File("softhsm2.conf"));
    entries.push_back("PKCS11_PROVIDER_MODULE=" + std::string(kSoftHsmModule));
    return entries;
  }

  // extraEnv is appended after the fixture's entries, so a case can add variables on top of the
  // token setup.
  RunResult Run(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) const {
    std::vector<std::string> entries = env();
    entries.insert(entries.end(), extraEnv.begin(), extraEnv.end());
    return RunTool(args, entries);
  }

  // This is the whole stdout of a successful sign, so tests compare it with EXPECT_EQ rather than
  // find.
  std::string Signed(const std::string& path) const { return "The file '" + path + "' was properly signed\n"; }

  TempDir dir_;
  Pki pki_;
  Issued leaf_;
  std::string script_;
};

// RSA PKCS #1 v1.5 is deterministic: a token's key gives the PFX's bytes,
// whichever way the certificate and the PIN are named.
TEST_F(HardwareKey, SignsTheBytesAPfxWithTheSameKeySigns) {
  // The reference signature comes from a PFX of the same leaf with password "secret", with no
  // token involved.
  const std::string pfx = pki_.WritePfx("signer.pfx", leaf_, "secret");
  const std::string fromPfx = dir_.File("pfx.cmd");
  WriteFile(fromPfx, kScript);
  // The same -comment is given here and in every case below, so the two files can only differ
  // through how the key and certificate are reached.
  ASSERT_EQ(Run({"-sign", "-cert", pfx, "-pass", "secret", "-comment", "Release", fromPfx}).status, 0);
  const std::string expected = ReadFile(fromPfx);
  // This guards against a run that left the file unsigned, which would make every case below agree
  // trivially.
  ASSERT_NE(expected, kScript);

  // pin.txt ends in a line break for -passfile and pin-only.txt does not, so the test covers both
  // ways a PIN file can end.
  WriteFile(dir_.File("pin.txt"), kPin + "\n");
  WriteFile(dir_.File("pin-only.txt"), kPin);
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"DER certificate file, -pass", {"-key", kKeyUri, "-cert", dir_.File("signer.der"), "-pass", kPin}},
      {"PEM certificate file, -passfile",
       {"-key", kKeyUri, "-cert", pki_.WritePem("signer.pem", leaf_), "-passfile", dir_.File("pin.txt")}},
      {"certificate on the token, pin-source in the URI",
       {"-key", kKeyUri + "?pin-source=file:" + dir_.File("pin-only.txt"), "-cert", kCertUri}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case signed script_, so it is reset to kScript before each case.
    WriteFile(script_, kScript);
    std::vector<std::string> args = {"-sign", "-comment", "Release"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(script_);
    // The whole output and a clean exit: the token module must not take
    // the process down when it ends.
    const RunResult sign = Run(args);
    EXPECT_EQ(sign.out, Signed(script_));
    EXPECT_EQ(sign.err, "");
    EXPECT_EQ(sign.status, 0);
    EXPECT_EQ(ReadFile(script_), expected);
  }
  // Signing with -key must leave nothing behind in the personal store.
  EXPECT_EQ(test::FileNames(pki_.storeDir()), std::vector<std::string>{});  // installed for the run only
}

TEST_F(HardwareKey, TokenSignatureVerifiesInTheToolOpenSslAndCertTool) {
  // -time is given here, and the check below reads the extras back, so the rebuilt signed data
  // matches whatever time the tool added.
  ASSERT_EQ(Run({"-sign", "-key", kKeyUri, "-cert", kCertUri, "-pass", kPin, "-time", "-comment", "Release",
                 script_}).status, 0);
  const RunResult verify = Run({"-verify", script_});
  EXPECT_NE(verify.out.find("The file '" + script_ + "' has a valid digital signature\n"), std::string::npos)
      << verify.out;

  // BlockSignature takes the DER signature out of the file's signature block. SignedData rebuilds
  // the bytes it covers from the original script plus the extras that ReadSignature decoded, and
  // OpenSSL and certtool get these as detached content.
  const std::string signature = test::BlockSignature(script_);
  Certificate signer;
  SignatureExtras extras;
  ASSERT_TRUE(ReadSignature(signature, &signer, &extras));
  WriteFile(dir_.File("sig.der"), signature);
  WriteFile(dir_.File("signed-data"), test::SignedData(kScript, extras));
  const std::string rootPem = pki_.WritePem("root.pem", pki_.root());

  // -binary keeps OpenSSL from converting line endings in the content. -purpose any keeps the
  // leaf's key usage from failing the chain check; only the test root is trusted.
  const RunResult cms = RunProgram({kOpenSsl, "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                    dir_.File("sig.der"), "-content", dir_.File("signed-data"), "-CAfile", rootPem,
                                    "-purpose", "any", "-out", "/dev/null"});
  EXPECT_EQ(cms.status, 0) << cms.err;
  // The certtool check comes after the OpenSSL check, so the OpenSSL check still runs on machines
  // without gnutls-bin.
  if (access(kCertTool, X_OK) != 0) GTEST_SKIP() << "certtool (gnutls-bin) is not installed";
  const RunResult gnutls = RunProgram({kCertTool, "--p7-verify", "--inder", "--infile", dir_.File("sig.der"),
                                       "--load-data", dir_.File("signed-data"), "--load-ca-certificate", rootPem});
  EXPECT_EQ(gnutls.status, 0) << gnutls.out << gnutls.err;
}

TEST_F(HardwareKey, KeyFailuresSayWhyAndLeaveTheFileAlone) {
  // The second leaf comes from the same root, so its certificate is valid but does not match the
  // token's key.
  const Issued other = pki_.Leaf("Other Signer");
  const std::string otherDer = pki_.WriteDer("other.der", other);
  const std::string der = dir_.File("signer.der");

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string message;
  };
  const std::string keyError = "Error: Unable to load the private key '" + kKeyUri + "'\n";
  // Every case names a file and the token set up by SetUp. Each one fails at a different point:
  // the PIN, finding the key, matching the key to the certificate, loading the module, or finding
  // the certificate.
  const Case cases[] = {
      {"wrong PIN", {"-key", kKeyUri, "-cert", der, "-pass", "9999"}, {},
       keyError + "[err = 0X80070056] The token does not accept the PIN\n"},
      {"no PIN", {"-key", kKeyUri, "-cert", der}, {},
       keyError + "[err = 0X80070056] The token needs its PIN; give it with -pass or -passfile\n"},
      {"URI naming no key", {"-key", "pkcs11:token=test;object=nobody;type=private", "-cert", der, "-pass", kPin},
       {},
       "Error: Unable to load the private key 'pkcs11:token=test;object=nobody;type=private'\n"
       "[err = 0X80090016] The URI names no private key\n"},
      {"key of another certificate", {"-key", kKeyUri, "-cert", otherDer, "-pass", kPin}, {},
       keyError + "[err = 0X80070057] The private key does not belong to the certificate\n"},
      {"no token module", {"-key", kKeyUri, "-cert", der, "-pass", kPin},
       {"PKCS11_PROVIDER_MODULE=" + dir_.File("none.so")},
       keyError + "[err = 0X80004005] the PKCS #11 provider cannot load a token module; name it with "
                  "PKCS11_PROVIDER_MODULE or in OpenSSL's configuration\n"},
      {"certificate URI naming nothing", {"-key", kKeyUri, "-cert", "pkcs11:token=test;object=nobody;type=cert",
                                          "-pass", kPin}, {},
       "Error: Unable to load certificate 'pkcs11:token=test;object=nobody;type=cert'\n"
       "[err = 0X80090016] The URI names no certificate\n"},
      {"PIN in the URI is not shown", {"-key", kKeyUri + "?pin-value=9999", "-cert", der}, {},
       keyError + "[err = 0X80070056] The token does not accept the PIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-sign"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(script_);
    // In the "no token module" case, c.env adds a second PKCS11_PROVIDER_MODULE entry after the
    // one env() supplies.
    const RunResult sign = Run(args, c.env);
    EXPECT_EQ(sign.status, 1);
    EXPECT_EQ(sign.out.substr(0, c.message.size()), c.message) << sign.out;
    EXPECT_EQ(sign.err, "");
    // "9999" is the wrong PIN in two cases, once through -pass and once as pin-value in the URI.
    // It must never be echoed in any output.
    EXPECT_EQ(sign.out.find("9999"), std::string::npos);
    EXPECT_EQ(ReadFile(script_), kScript);
  }
}

// import-ref keeps the URI, never the key or a PIN; -certser then signs on
// the token, and delete takes the reference away with the certificate.
TEST_F(HardwareKey, StoreEntryWithAKeyReferenceSignsOnTheToken) {
  const std::string der = dir_.File("signer.der");
  // The certificate from the token: the store tool must end cleanly after
  // loading the token's module.
  const RunResult imported = RunProgram({TMRK_STORE_TOOL_PATH, "import-ref", kCertUri, kKeyUri}, env());
  ASSERT_EQ(imported.status, 0) << imported.out;
  EXPECT_EQ(imported.err, "");
  EXPECT_EQ(imported.out, "Imported '" + kCertUri + "' into the personal store\nSerial Number: " + leaf_.serialHex +
                              "\nSubject: Token Signer\nIssuer: " + pki_.root().commonName +
                              "\nPrivate key: on token, '" + kKeyUri + "'\n");
  // The reference sits in the store under the certificate's thumbprint with the .keyref extension.
  const std::string reference = pki_.storeDir() + "/" + test::ThumbprintOf(leaf_.cert.get()) + ".keyref";
  // The file holds only the key URI and one line break, and no PIN.
  EXPECT_EQ(ReadFile(reference), kKeyUri + "\n");
  EXPECT_EQ(test::FileMode(reference), 0600u);
  const RunResult list = RunProgram({TMRK_STORE_TOOL_PATH, "list"}, env());
  // The store list reports the key as on the token without showing the URI.
  EXPECT_NE(list.out.find("Private key: on token\n"), std::string::npos) << list.out;
  // A store entry with only a key reference still counts as keyed for -info -certlist.
  EXPECT_NE(Run({"-info", "-certlist"}).out.find("Serial Number: " + leaf_.serialHex + "\n"), std::string::npos);

  const std::string direct = dir_.File("direct.cmd");
  WriteFile(direct, kScript);
  // direct.cmd gets the bytes a direct -key signature gives. The -certser signature below must
  // match them.
  ASSERT_EQ(Run({"-sign", "-key", kKeyUri, "-cert", der, "-pass", kPin, direct}).status, 0);
  // With -certser the wrong PIN shows up as a failure to sign the file, not to load the key.
  const RunResult refused = Run({"-sign", "-certser", leaf_.serialHex, "-pass", "9999", script_});
  EXPECT_EQ(refused.out, "Error: Unable to sign file '" + script_ +
                             "'\n[err = 0X80070056] The token does not accept the PIN\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ReadFile(script_), kScript);
  const RunResult sign = Run({"-sign", "-certser", leaf_.serialHex, "-pass", kPin, script_});
  EXPECT_EQ(sign.out, Signed(script_));
  EXPECT_EQ(sign.status, 0);
  EXPECT_EQ(ReadFile(script_), ReadFile(direct));

  // delete takes the .keyref away with the certificate, leaving no file in the store.
  EXPECT_EQ(RunProgram({TMRK_STORE_TOOL_PATH, "delete", leaf_.serialHex}, env()).status, 0);
  EXPECT_EQ(test::FileNames(pki_.storeDir()), std::vector<std::string>{});
}

TEST_F(HardwareKey, KeyReferenceRefusals) {
  const std::string der = dir_.File("signer.der");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Each case is refused before anything is written. The PIN-in-URI case names the ways a PIN may
  // be given instead.
  const Case cases[] = {
      {"PIN in the URI", {"import-ref", der, kKeyUri + "?pin-value=" + kPin},
       "Error: Unable to write to the personal store '" + pki_.storeDir() +
           "'\n[err = 0X80070057] A key reference carries no PIN or line break; give the PIN with -pass or "
           "-passfile when signing, or a pin-source in the URI\n"},
      {"no URI", {"import-ref", der}, "Error: Missing URI of the private key\n"},
      {"no certificate", {"import-ref", dir_.File("none.der"), kKeyUri},
       "Error: Unable to load certificate '" + dir_.File("none.der") + "'\n"},
      {"password options", {"import-ref", der, kKeyUri, "-protect"},
       "Error: These options belong to 'import', not to 'import-ref'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TMRK_STORE_TOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = RunProgram(argv, env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, c.message.size()), c.message) << run.out;
    // After each refusal the store holds no file.
    EXPECT_EQ(test::FileNames(pki_.storeDir()), std::vector<std::string>{});
  }
  // A key file beside it would silently win over the reference.
  pki_.AddStoreEntry(leaf_, true);
  const RunResult keyed = RunProgram({TMRK_STORE_TOOL_PATH, "import-ref", der, kKeyUri}, env());
  EXPECT_EQ(keyed.status, 1);
  // Only part of the message is checked, since the rest of the output is not pinned down here.
  EXPECT_NE(keyed.out.find("holds this certificate with its private key"), std::string::npos) << keyed.out;
}

// The plugin signature of a token's key is the one its PFX gives.
TEST_F(HardwareKey, PluginSignatureWithATokenKey) {
  const std::string pfx = pki_.WritePfx("signer.pfx", leaf_, "secret");
  // The publisher certificate is written without its key; -plugincert names the certificate whose
  // plugin signature -info computes.
  const std::string publisher = pki_.WriteDer("publisher.der", pki_.Leaf("Publisher"));
  const RunResult fromPfx = Run({"-info", "-cert", pfx, "-pass", "secret", "-plugincert", publisher});
  ASSERT_EQ(fromPfx.status, 0) << fromPfx.out;
  const RunResult fromToken =
      Run({"-info", "-key", kKeyUri, "-cert", kCertUri, "-pass", kPin, "-plugincert", publisher});
  // The token key must yield exactly the PFX's output, so the plugin signature is byte for byte
  // the same.
  EXPECT_EQ(fromToken.out, fromPfx.out);
  EXPECT_EQ(fromToken.status, 0);
  const RunResult refused =
      Run({"-info", "-key", kKeyUri, "-cert", kCertUri, "-pass", "9999", "-plugincert", publisher});
  // A wrong PIN surfaces as a failed plugin signature, carrying the token's PIN error as its
  // reason.
  EXPECT_EQ(refused.out, "Error: Computing Plugin Signature failed\n[err = 0X80070056] The token does not accept "
                         "the PIN\n");
  EXPECT_EQ(refused.status, 1);
}

}  // namespace
}  // namespace tmrk
