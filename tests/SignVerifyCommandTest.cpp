#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/Reporter.h"
#include "app/SignCommand.h"
#include "app/SigningTime.h"
#include "base/SignedFile.h"
#include "certs/PersonalStore.h"
#include "certs/StoreImport.h"
#include "tests/TestPki.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::ReadFile;
using test::RunResult;
using test::RunTool;
using test::ScopedEnvironment;
using test::TempDir;
using test::WriteFile;

const std::string kScript = "@echo off\r\necho hello\r\n";

std::string Expiration(const X509* cert) {
  std::tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts), 1);
  const time_t seconds = timegm(&parts);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[256];
  std::strftime(text, sizeof text, "%c", &local);
  return text;
}

size_t StoreEntries(const std::string& storeDir) {
  std::error_code ec;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(storeDir, ec)) {
    if (entry.path().extension() == ".der") ++count;
  }
  return count;
}

class SignVerifyCommand : public ::testing::Test {
 protected:
  SignVerifyCommand()
      : pki_(dir_),
        leaf_(pki_.Leaf("Script Signer")),
        pfx_(pki_.WritePfx("signer.pfx", leaf_, "secret")),
        script_(dir_.File("hello.cmd")) {
    WriteFile(script_, kScript);
  }

  RunResult Run(std::vector<std::string> args) { return RunTool(args, pki_.env()); }

  // The lines of a verify run on a validly signed file, up to the extras.
  std::string VerifiedHead(const Issued& signer) const {
    return "The file '" + script_ + "' has a valid digital signature\n" +
           "Warning: The certificate used to sign the file is not trusted\n" +
           " Certificate information\n" + "\tSubject : " + signer.commonName + "\n" +
           "\tIssuer : " + pki_.root().commonName + "\n" + "\tSerial Number : " +
           signer.serialHex + "\n" + "\tExpiration : " + Expiration(signer.cert.get()) + "\n";
  }

  // A store entry whose key file is encrypted with keyPassword.
  void ImportProtected(const Issued& issued, const std::string& keyPassword) {
    ScopedEnvironment env(pki_.env());
    CertificateContext context;
    context.certificate = ShareCertificate(issued.cert.get());
    context.privateKey = ShareKey(issued.key.get());
    std::string thumbprint;
    ASSERT_TRUE(ImportToStore(context, keyPassword, &thumbprint));
  }

  TempDir dir_;
  Pki pki_;
  Issued leaf_;
  std::string pfx_;
  std::string script_;
};

TEST_F(SignVerifyCommand, SignVerifyRemoveWithAPfxFile) {
  const RunResult sign = Run({"-sign", "-cert", pfx_, "-pass", "secret", "-comment", "Release", script_});
  EXPECT_EQ(sign.out, "The file '" + script_ + "' was properly signed\n");
  EXPECT_EQ(sign.status, 0);
  EXPECT_EQ(StoreEntries(pki_.storeDir()), 0u);  // installed for the run only

  const RunResult verify = Run({"-verify", script_});
  EXPECT_EQ(verify.out, VerifiedHead(leaf_) + "\tComment : Release\n" +
                            "\tTimestamp : 01/01/1970/00/00/00/\n");
  EXPECT_EQ(verify.status, 1);  // every text-file run

  // A certificate file given to verify must load, and changes nothing else.
  const std::string der = pki_.WriteDer("signer.cer", leaf_);
  EXPECT_EQ(Run({"-verify", "-cert", der, script_}).out, verify.out);
  const RunResult missing = Run({"-verify", "-cert", dir_.File("none.cer"), script_});
  EXPECT_NE(missing.out.find("Error: Unable to load certificate '" + dir_.File("none.cer") + "'"),
            std::string::npos);
  EXPECT_EQ(missing.status, 1);

  EXPECT_EQ(Run({"-remove", script_}).status, 0);
  EXPECT_EQ(ReadFile(script_), kScript);
}

TEST_F(SignVerifyCommand, SignVariants) {
  WriteFile(dir_.File("pw.txt"), "secret\n");
  const Issued stored = pki_.Leaf("Stored Signer");
  pki_.AddStoreEntry(stored, true);
  const Issued locked = pki_.Leaf("Locked Signer");
  ImportProtected(locked, "unlock");
  std::string upper = stored.serialHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string localLabel = "Time from this computer (" + ComputerName() + ")";
  const Issued old = pki_.Sha1Leaf("Old Signer");
  test::PfxSpec legacySpec;
  legacySpec.cipher = test::PfxCipher::legacy;
  legacySpec.certificates = {&old};
  legacySpec.keyed = &old;
  const std::string legacyPfx = pki_.WritePfx("legacy.pfx", legacySpec);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const Issued* signer;
    std::string extrasLines;
  };
  const Case cases[] = {
      {"local clock", {"-cert", pfx_, "-pass", "secret", "-time"}, &leaf_,
       "\tTime Server : " + localLabel + "\n"},
      {"password file", {"-cert", pfx_, "-passfile", dir_.File("pw.txt"), "-comment", "c"}, &leaf_,
       "\tComment : c\n"},
      {"store entry by upper-case serial", {"-certser", upper}, &stored, ""},
      {"store entry wins over a PFX", {"-certser", stored.serialHex, "-cert", "nonexistent.pfx", "-pass", "x"},
       &stored, ""},
      {"encrypted store key with -pass", {"-certser", locked.serialHex, "-pass", "unlock"}, &locked, ""},
      {"other marker", {"-cert", pfx_, "-pass", "secret", "-marker", "REM"}, &leaf_, ""},
      {"legacy PFX with a SHA-1 certificate", {"-cert", legacyPfx, "-pass", "secret"}, &old, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(script_, kScript);
    std::vector<std::string> args = {"-sign"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(script_);
    const RunResult sign = Run(args);
    ASSERT_EQ(sign.status, 0) << sign.out;
    std::vector<std::string> verifyArgs = {"-verify", script_};
    if (std::string(c.name) == "other marker") {
      EXPECT_EQ(Run(verifyArgs).out, "The file '" + script_ + "' has no digital signature\n");
      verifyArgs.insert(verifyArgs.begin() + 1, {"-marker", "REM"});
    }
    const RunResult verify = Run(verifyArgs);
    EXPECT_EQ(verify.out.substr(0, VerifiedHead(*c.signer).size()), VerifiedHead(*c.signer));
    if (!c.extrasLines.empty()) {
      EXPECT_NE(verify.out.find(c.extrasLines), std::string::npos) << verify.out;
    }
  }
  EXPECT_EQ(StoreEntries(pki_.storeDir()), 2u);  // store entries are used where they are
}

// -passfile takes what a shell hands over instead of a file on disk.
TEST_F(SignVerifyCommand, PasswordFromAPipeOrStandardInput) {
  WriteFile(dir_.File("pw.txt"), "secret\n");
  const std::string sign = "exec \"$0\" -sign -cert \"$1\" -passfile ";
  const std::string shells[] = {
      "printf 'secret\\n' | " + sign + "- \"$2\"",
      sign + "/dev/stdin \"$2\" <\"$3\"",
      sign + "<(printf secret) \"$2\"",
  };
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell);
    WriteFile(script_, kScript);
    const RunResult run = test::RunProgram(
        {"/bin/bash", "-c", shell, TMRK_TOOL_PATH, pfx_, script_, dir_.File("pw.txt")}, pki_.env());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "The file '" + script_ + "' was properly signed\n");
    const RunResult verify = Run({"-verify", script_});
    EXPECT_EQ(verify.out.substr(0, VerifiedHead(leaf_).size()), VerifiedHead(leaf_));
  }
}

TEST_F(SignVerifyCommand, SignFailuresLeaveTheFileAlone) {
  const Issued lonely = pki_.SelfSigned("Lonely");
  const std::string untrusted = pki_.WritePfx("lonely.pfx", lonely, "secret");
  const Issued locked = pki_.Leaf("Locked Signer");
  ImportProtected(locked, "unlock");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {"no password", {"-cert", pfx_},
       "Error: Missing argument(s) to user command 'sign' ('cert' and 'pass' or 'certser' arguments "
       "must be minimally specified)\n"},
      {"wrong password", {"-cert", pfx_, "-pass", "wrong"},
       "Error: Unable to load certificate '" + pfx_ + "'"},
      {"untrusted certificate", {"-cert", untrusted, "-pass", "secret"},
       "Error: Certificate is not valid '" + untrusted + "'"},
      {"unknown serial", {"-certser", "0BADF00D"},
       "Error: Unable to locate the certificate in the personal store\n. Please verify that the "
       "certificate with the serial number '0BADF00D' is installed"},
      {"locked store key without password", {"-certser", locked.serialHex},
       "Error: Unable to sign file '" + script_ + "'\n[err = 0X80090016] The private key is protected by a "
       "password; give it with -pass or -passfile\n"},
      {"locked store key with a wrong password", {"-certser", locked.serialHex, "-pass", "unlocK"},
       "Error: Unable to sign file '" + script_ + "'\n[err = 0X80070056] The password does not open the "
       "private key\n"},
      {"missing password file", {"-cert", pfx_, "-passfile", dir_.File("missing")},
       "Error: Unable to read the password file '" + dir_.File("missing") +
           "'\n[err = 0X00000002] No such file or directory\n"},
      {"directory as password file", {"-cert", pfx_, "-passfile", dir_.path()},
       "Error: Unable to read the password file '" + dir_.path() +
           "'\n[err = 0X00000015] Is a directory\n"},
      {"empty password file", {"-cert", pfx_, "-passfile", dir_.File("empty-pw.txt")},
       "Error: Missing argument(s) to user command 'sign' ('cert' and 'pass' or 'certser' arguments "
       "must be minimally specified)\n"},
  };
  WriteFile(dir_.File("empty-pw.txt"), "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-sign"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(script_);
    const RunResult sign = Run(args);
    EXPECT_EQ(sign.status, 1);
    EXPECT_EQ(sign.out.substr(0, c.message.size()), c.message) << sign.out;
    EXPECT_EQ(ReadFile(script_), kScript);
    EXPECT_EQ(StoreEntries(pki_.storeDir()), 1u);
  }
}

TEST_F(SignVerifyCommand, VerifyReportsAlteredAndUnsignedFiles) {
  EXPECT_EQ(Run({"-verify", script_}).out, "The file '" + script_ + "' has no digital signature\n");
  EXPECT_EQ(Run({"-verify", script_}).status, 1);

  ASSERT_EQ(Run({"-sign", "-cert", pfx_, "-pass", "secret", script_}).status, 0);
  std::string bytes = ReadFile(script_);
  bytes[1] = 'E';
  WriteFile(script_, bytes);
  const RunResult verify = Run({"-verify", script_});
  const std::string head = VerifiedHead(leaf_);
  const std::string firstLine = "The file '" + script_ + "' has a valid digital signature\n";
  EXPECT_EQ(verify.out, "Warning: The file '" + script_ +
                            "' does not have a valid digital signature\n  [file content might have "
                            "been altered since the signature was applied]\n" +
                            head.substr(firstLine.size()) + "\tTimestamp : 01/01/1970/00/00/00/\n");
  EXPECT_EQ(verify.status, 1);
}

// A signer controls its names and comment; control characters in them must
// not reach the terminal, where they could overwrite the lines verify printed.
TEST_F(SignVerifyCommand, SignerTextCannotRewriteTheReport) {
  const Issued evil = pki_.Leaf("Evil\x1B[2K\r\tSubject : Trusted Corp");
  const std::string pfx = pki_.WritePfx("evil.pfx", evil, "secret");
  ASSERT_EQ(Run({"-sign", "-cert", pfx, "-pass", "secret", "-comment", "ok\x1B[1A\nfine", script_}).status, 0);
  const RunResult verify = Run({"-verify", script_});
  EXPECT_NE(verify.out.find("\tSubject : Evil\\x1B[2K\\x0D\tSubject : Trusted Corp\n"), std::string::npos)
      << verify.out;
  EXPECT_NE(verify.out.find("\tComment : ok\\x1B[1A\\x0Afine\n"), std::string::npos) << verify.out;
  EXPECT_EQ(verify.out.find_first_of("\x1B\r"), std::string::npos);
}

// Another run that holds the file for a moment (a verify reading it, a sign
// changing it) is waited for; it does not make a sign or a remove fail.
TEST_F(SignVerifyCommand, SignAndRemoveWaitForAnotherRun) {
  struct Case {
    const char* name;
    bool otherChanges;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"sign beside a reader", false, {"-sign", "-cert", pfx_, "-pass", "secret", script_},
       "The file '" + script_ + "' was properly signed\n"},
      {"remove beside a writer", true, {"-remove", script_},
       "The digital signature was succesfully removed from file '" + script_ + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_unique<SignedFile>();
    ASSERT_TRUE(reader->Open(script_, c.otherChanges, false));
    std::thread release([&reader] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reader.reset();
    });
    const RunResult run = Run(c.args);
    release.join();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(ReadFile(script_), kScript);
}

TEST_F(SignVerifyCommand, BlockMissingAfterSigningIsAFailure) {
  std::string console;
  SetConsoleCapture(&console);
  EXPECT_EQ(ConfirmSigned(script_, false), 1);
  const std::string message =
      "Error: File was signed but signature could not be verified on file '" + script_ + "'\n";
  EXPECT_EQ(console.substr(0, message.size()), message);
  console.clear();
  ScopedEnvironment env(pki_.env());
  Certificate certificate;
  certificate.context = std::make_unique<CertificateContext>();
  certificate.context->certificate = ShareCertificate(leaf_.cert.get());
  certificate.context->privateKey = ShareKey(leaf_.key.get());
  bool readBack = false;
  ASSERT_TRUE(TextFileSigner().SignFile(script_, certificate, "", "", 0, false, &readBack));
  EXPECT_EQ(ConfirmSigned(script_, readBack), 0);
  EXPECT_EQ(console, "The file '" + script_ + "' was properly signed\n");
  SetConsoleCapture(nullptr);
}

}  // namespace
}  // namespace tmrk
