/*
 * Runs the tmrkstore program as a child process against a test PKI whose environment places the
 * personal store in a temporary directory. The tests check the printed output and exit status of
 * import, list, delete, help and version. They also check which files land in the store and with
 * what modes. Every failing command must leave the store directory uncreated. One test drives the
 * password prompt through a pseudo-terminal to see that Ctrl-C restores terminal echo.
 */
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "certs/Certificate.h"
#include "certs/PersonalStore.h"
#include "tests/TestPki.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::FileMode;
using test::Issued;
using test::Pki;
using test::RunResult;
using test::TempDir;

class StoreToolTest : public ::testing::Test {
 protected:
  // Declared before pki, so it is already constructed when pki{dir} is initialised; members are
  // built in declaration order.
  TempDir dir;
  Pki pki{dir};

  // Runs the tool through /bin/sh, where $0 is the tool path and "$@" the given arguments. Because
  // exec replaces the shell, the status returned is the tool's own.
  RunResult Store(const std::vector<std::string>& args) {
    // Standard input from /dev/null: even when the tests run on a terminal,
    // the tool must never stop to ask for a password.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null",
                                     TMRK_STORE_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, pki.env());
  }

  // Writes the password followed by a newline and returns the file's path, ready to pass to
  // -passfile or -keypassfile.
  std::string PasswordFile(const std::string& name, const std::string& line) {
    test::WriteFile(dir.File(name), line + "\n");
    return dir.File(name);
  }

  // Uses the error_code overload, so a store directory that does not exist yields an empty list
  // instead of throwing. The names are sorted so they can be compared with a fixed vector.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(pki.storeDir(), ec)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StoreToolTest, ImportThenTheSignToolListsIt) {
  const Issued leaf = pki.Leaf("Imported Signer");
  const std::string pfx = pki.WritePfx("signer.pfx", leaf, "pfx pass");
  // A successful import stores the certificate as <thumbprint>.der and its key as
  // <thumbprint>.key. The key file gets mode 0600 and the store directory 0700. The separate
  // signing tool then finds the certificate with -info -certlist.
  const RunResult run = Store({"import", pfx, "-passfile", PasswordFile("pw", "pfx pass")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "Imported '" + pfx + "' into the personal store\nSerial Number: " +
                         leaf.serialHex +
                         "\nSubject: Imported Signer\nIssuer: Tmrk Test Root CA\n"
                         "Private key: stored, readable by you only\n");

  const std::string thumbprint = test::ThumbprintOf(leaf.cert.get());
  EXPECT_EQ(StoreFiles(), (std::vector<std::string>{thumbprint + ".der", thumbprint + ".key"}));
  EXPECT_EQ(FileMode(pki.storeDir() + "/" + thumbprint + ".key"), 0600u);
  EXPECT_EQ(FileMode(pki.storeDir()), 0700u);

  const RunResult listed = test::RunTool({"-info", "-certlist"}, pki.env());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "Serial Number: " + leaf.serialHex +
                            "\nSubject: Imported Signer\nIssuer: Tmrk Test Root CA\n\n\n");
}

TEST_F(StoreToolTest, ImportReadsThePasswordFromStandardInput) {
  const Issued leaf = pki.Leaf("Piped Signer");
  const std::string pfx = pki.WritePfx("signer.pfx", leaf, "pfx pass");
  // "-passfile -" reads the PFX password from standard input, here fed by printf. Only the first
  // output line and the file count are checked.
  const RunResult run = test::RunProgram(
      {"/bin/sh", "-c", "printf 'pfx pass\\n' | exec \"$0\" import \"$1\" -passfile -",
       TMRK_STORE_TOOL_PATH, pfx},
      pki.env());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "Imported '" + pfx + "' into the personal store\n");
  EXPECT_EQ(StoreFiles().size(), 2u);  // certificate and key
}

TEST_F(StoreToolTest, ImportBringsTheOtherCertificatesAlongWithoutKeys) {
  test::CertSpec caSpec;
  caSpec.commonName = "Issuing CA";
  caSpec.issuer = &pki.root();
  caSpec.ca = true;
  const Issued ca = pki.Issue(caSpec);
  test::CertSpec leafSpec;
  leafSpec.commonName = "Chained Signer";
  leafSpec.issuer = &ca;
  const Issued leaf = pki.Issue(leafSpec);
  test::PfxSpec spec;
  spec.cipher = test::PfxCipher::legacy;
  spec.certificates = {&ca, &leaf};
  spec.keyed = &leaf;
  spec.password = "";
  // No -passfile is given and the PFX has an empty password, so the import proceeds without one.
  // The issuing CA that comes with it is stored as a .der file with no key.
  const RunResult run = Store({"import", pki.WritePfx("chain.pfx", spec)});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Also added 1 other certificate(s) of the file, without keys\n"),
            std::string::npos);
  const std::string caThumbprint = test::ThumbprintOf(ca.cert.get());
  const std::string leafThumbprint = test::ThumbprintOf(leaf.cert.get());
  std::vector<std::string> expected = {caThumbprint + ".der", leafThumbprint + ".der",
                                       leafThumbprint + ".key"};
  // Sorted because the order of the two thumbprints is not known in advance.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(StoreFiles(), expected);
}

TEST_F(StoreToolTest, ProtectedImportNeedsItsPasswordToUnlock) {
  const Issued leaf = pki.Leaf("Protected Signer");
  const std::string pfx = pki.WritePfx("p.pfx", leaf, "pfx pass");
  const RunResult run = Store({"import", pfx, "-passfile", PasswordFile("pw", "pfx pass"),
                               "-protect", "-keypassfile", PasswordFile("kpw", "key pass")});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Private key: stored encrypted, readable by you only\n"),
            std::string::npos);

  // An independent reader opens the key file with the key password, and
  // finds it sealed with AES-256.
  const std::string keyFile =
      pki.storeDir() + "/" + test::ThumbprintOf(leaf.cert.get()) + ".key";
  // The openssl checks run only where /usr/bin/openssl exists and runs. The in-process unlock
  // checks below run regardless.
  if (test::RunProgram({"/usr/bin/openssl", "version"}).status == 0) {
    EXPECT_EQ(test::RunProgram({"/usr/bin/openssl", "pkcs8", "-inform", "DER", "-in", keyFile,
                                "-passin", "file:" + dir.File("kpw"), "-out", dir.File("k.pem")})
                  .status,
              0);
    const RunResult parsed =
        test::RunProgram({"/usr/bin/openssl", "asn1parse", "-inform", "DER", "-in", keyFile});
    EXPECT_NE(parsed.out.find("aes-256-cbc"), std::string::npos) << parsed.out;
  }

  // Applies the PKI environment to this process, so ListPersonalCertificates reads the same store
  // the tool wrote.
  test::ScopedEnvironment env(pki.env());
  std::vector<Certificate> list;
  ASSERT_TRUE(ListPersonalCertificates(&list));
  ASSERT_EQ(list.size(), 1u);
  // The protected key opens only with the key password. Neither an empty password nor the PFX
  // password unlocks it.
  EXPECT_FALSE(UnlockStoreKey(&list[0], ""));
  EXPECT_FALSE(UnlockStoreKey(&list[0], "pfx pass"));
  EXPECT_TRUE(UnlockStoreKey(&list[0], "key pass"));

  const RunResult listed = Store({"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("Private key: encrypted\n"), std::string::npos);
}

TEST_F(StoreToolTest, ListAndDelete) {
  const Issued keyed = pki.Leaf("Keyed");
  const Issued unkeyed = pki.Leaf("Unkeyed");
  const RunResult empty = Store({"list"});
  EXPECT_EQ(empty.status, 0);
  // An empty or missing store is not an error: list exits 0 and names the store path.
  EXPECT_EQ(empty.out, "The personal store '" + pki.storeDir() + "' is empty\n");

  // The second argument says whether the entry gets a key file. That choice shows up as "Private
  // key: yes" or "Private key: none" in the listing.
  pki.AddStoreEntry(keyed, true);
  const std::string unkeyedThumbprint = pki.AddStoreEntry(unkeyed, false);
  const RunResult listed = Store({"list"});
  EXPECT_EQ(listed.status, 0);
  for (const std::string& line :
       {"Serial Number: " + keyed.serialHex + "\nSubject: Keyed\n",
        "Serial Number: " + unkeyed.serialHex + "\nSubject: Unkeyed\n",
        std::string("Private key: yes\n"), std::string("Private key: none\n"),
        "Thumbprint: " + unkeyedThumbprint + "\n\n"}) {
    EXPECT_NE(listed.out.find(line), std::string::npos) << line;
  }

  std::string upper = keyed.serialHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The serial number is given in upper case, yet the tool finds the entry and reports the serial
  // as it is stored. Deleting the keyed entry removes both of its files and leaves only the
  // unkeyed .der.
  const RunResult deleted = Store({"delete", upper});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(deleted.out,
            "Deleted the certificate with serial number '" + keyed.serialHex + "' (Keyed)\n");
  EXPECT_EQ(StoreFiles(), std::vector<std::string>{unkeyedThumbprint + ".der"});

  // Deleting the same serial again finds nothing and exits with status 1.
  const RunResult again = Store({"delete", keyed.serialHex});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Error: No certificate with serial number '" + keyed.serialHex +
                           "' is in the personal store\n");
}

TEST_F(StoreToolTest, FailuresWriteNothing) {
  const Issued leaf = pki.Leaf("Leaf");
  const std::string pfx = pki.WritePfx("leaf.pfx", leaf, "right");
  test::WriteFile(dir.File("garbage.pfx"), "no certificate at all");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string outputStart;
  };
  const Case cases[] = {
      {"wrong password", {"import", pfx, "-passfile", PasswordFile("pw", "wrong")},
       "Error: Unable to load certificate '" + pfx + "'\n[err = "},
      {"no password and no terminal", {"import", pfx},
       "Error: Unable to load certificate '" + pfx + "' without a password; give -passfile"},
      {"missing password file", {"import", pfx, "-passfile", dir.File("none")},
       "Error: Unable to read the password file '" + dir.File("none") + "'\n[err = 0X00000002]"},
      {"neither PFX nor DER", {"import", dir.File("garbage.pfx")},
       "Error: Unable to load certificate '" + dir.File("garbage.pfx") + "'\n"},
      {"protect without a key password on no terminal",
       {"import", pfx, "-passfile", PasswordFile("pw2", "right"), "-protect"},
       "Error: No key password was entered"},
      {"empty key password",
       {"import", pfx, "-passfile", PasswordFile("pw3", "right"), "-protect", "-keypassfile",
        PasswordFile("empty", "")},
       "Error: A key password must not be empty\n"},
      {"no command", {}, "Error: Missing command\nUsage: tmrkstore"},
      {"unknown command", {"export"}, "Error: Unknown command 'export'\nUsage: tmrkstore"},
      {"import without a file", {"import"}, "Error: Missing file to import\n"},
      {"option of another command", {"list", "-protect"},
       "Error: These options belong to 'import', not to 'list'\n"},
      {"option without its value", {"import", pfx, "-passfile"},
       "Error: Missing argument to option '-passfile'\n"},
      {"directory as password file", {"import", pfx, "-passfile", dir.path()},
       "Error: Unable to read the password file '" + dir.path() +
           "'\n[err = 0X00000015] Is a directory\n"},
      {"both passwords from standard input",
       {"import", pfx, "-passfile", "-", "-protect", "-keypassfile", "-"},
       "Error: Only one of -passfile and -keypassfile can read standard input\n"},
  };
  // Each case must exit with 1, start its output with the expected text, and leave the store
  // directory uncreated. Only the prefix is compared, because details after it, such as error
  // text, may vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Store(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.substr(0, c.outputStart.size()), c.outputStart) << run.out;
    EXPECT_FALSE(std::filesystem::exists(pki.storeDir()));
  }
  // Help succeeds and prints the store path on its own indented line.
  const RunResult help = Store({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  " + pki.storeDir() + "\n"), std::string::npos);
}

TEST_F(StoreToolTest, HelpAndVersionAnswerToEverySpelling) {
  const std::string usage = Store({"help"}).out;
  ASSERT_EQ(usage.substr(0, 24), "Usage: tmrkstore <comman");
  const std::string version = "tmrkstore version 3.1.0.0\n";
  const std::pair<std::string, std::string> cases[] = {
      {"-help", usage},      {"--help", usage},     {"HELP", usage},
      {"version", version},  {"-version", version}, {"--Version", version},
  };
  // Commands match without regard to case, with or without one or two leading dashes. None of them
  // creates the store.
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const RunResult run = Store({name});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected);
  }
  EXPECT_FALSE(std::filesystem::exists(pki.storeDir()));
}

// Ctrl-C at the password prompt ends the import, and the terminal gets its
// echo back rather than staying silent for the rest of the session.
TEST_F(StoreToolTest, InterruptedPromptGivesTheEchoBack) {
  const std::string pfx = pki.WritePfx("signer.pfx", pki.Leaf("Signer"), "pfx pass");
  const std::vector<std::string> env = pki.env();
  int terminal = -1;
  // Runs the tool on a pseudo-terminal so it sees a real terminal and prompts for the password
  // instead of failing.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child copies the PKI environment in with putenv just before exec. If exec fails, the
    // child exits with 127.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    execl(TMRK_STORE_TOOL_PATH, "tmrkstore", "import", pfx.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string prompt;
  char buffer[256];
  // Reads the terminal until the prompt text arrives. A read of 0 or an error fails the test
  // instead of looping forever.
  while (prompt.find("Password for") == std::string::npos) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << prompt;
    prompt.append(buffer, static_cast<size_t>(n));
  }
  termios during;
  ASSERT_EQ(tcgetattr(terminal, &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  // Writing the interrupt character to the terminal makes its line discipline send SIGINT to the
  // tool. The tool must die of that signal, and afterwards the terminal must have ECHO set again.
  ASSERT_EQ(write(terminal, "\x03", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  termios after;
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  close(terminal);
}

}  // namespace
}  // namespace tmrk
