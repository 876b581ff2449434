/*
 * Runs the tool's -info command against a personal store built in a temporary directory and checks
 * its exact output. -certlist prints one block per store entry that has a private key and skips
 * certificate-only entries. Entries come in the store's thumbprint order, with control characters
 * in names escaped. A missing or empty store prints nothing with status 0, a store path that is a
 * plain file is an error, and other -info option mixes fail with usage or plugin errors.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/TestPki.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::RunTool;
using test::TempDir;

class InfoCommandTest : public ::testing::Test {
 protected:
  TempDir dir;
  // pki is declared after dir, so it is built on an already created directory.
  Pki pki{dir};
};

TEST_F(InfoCommandTest, CertlistPrintsTheKeyedEntriesInStoreOrder) {
  test::CertSpec spec;
  spec.commonName = "First Signer";
  spec.issuer = &pki.root();
  // A DER INTEGER whose top bit is set gets a leading zero byte to stay positive, which is why
  // 8a01 is shown as 008a01.
  spec.serialHex = "8a01";  // listed with its leading zero byte
  const Issued first = pki.Issue(spec);
  const Issued second = pki.Leaf("Second Signer");
  const Issued unkeyed = pki.Leaf("Certificate Only");
  // AddStoreEntry returns the thumbprint the entry is stored under; true stores the private key
  // with it.
  const std::string t1 = pki.AddStoreEntry(first, true);
  const std::string t2 = pki.AddStoreEntry(second, true);
  pki.AddStoreEntry(unkeyed, false);

  // Each listed entry ends with its Issuer line followed by two empty lines.
  const auto block = [](const Issued& issued) {
    return "Serial Number: " + issued.serialHex + "\nSubject: " + issued.commonName +
           "\nIssuer: Tmrk Test Root CA\n\n\n";
  };
  // The store lists entries by thumbprint. For example, if t1 sorts before t2, "First Signer"
  // comes first whatever order they were added in.
  const std::string expected =
      t1 < t2 ? block(first) + block(second) : block(second) + block(first);
  const test::RunResult run = RunTool({"-info", "-certlist"}, pki.env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(run.out.find("Serial Number: 008a01\n"), std::string::npos);
}

TEST_F(InfoCommandTest, CertlistShowsControlCharactersEscaped) {
  // A raw carriage return in the common name could pass for a new "Serial Number" line, so it must
  // print as \x0D.
  pki.AddStoreEntry(pki.Leaf("Imported\rSerial Number: 01"), true);
  const test::RunResult run = RunTool({"-info", "-certlist"}, pki.env());
  EXPECT_NE(run.out.find("\nSubject: Imported\\x0DSerial Number: 01\n"), std::string::npos) << run.out;
}

TEST_F(InfoCommandTest, CertlistOfAStoreWithoutKeyedEntriesPrintsNothing) {
  struct Case {
    const char* name;
    // Capture-free lambdas convert to this plain function pointer, so each case can set up its own
    // store.
    void (*prepare)(Pki&);
  };
  const Case cases[] = {
      {"no store", [](Pki&) {}},
      {"empty store", [](Pki& p) { std::filesystem::create_directories(p.storeDir()); }},
      {"certificate-only entries", [](Pki& p) { p.AddStoreEntry(p.Leaf("No Key"), false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and PKI, so what one case puts in the store cannot reach
    // the next.
    TempDir caseDir;
    Pki casePki(caseDir);
    c.prepare(casePki);
    const test::RunResult run = RunTool({"-info", "-certlist"}, casePki.env());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(InfoCommandTest, UnreadableStoreIsAnError) {
  std::filesystem::create_directories(dir.File("data") + "/tmrksign");
  // A plain file stands where the store directory should be, so listing the store fails with the
  // system's error.
  test::WriteFile(pki.storeDir(), "not a directory");
  std::vector<std::string> env = pki.env();
  env.push_back("LC_ALL=C");  // the system text of the error, in English
  const test::RunResult run = RunTool({"-info", "-certlist"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Error: Unable to obtain the certificates in the personal store\n"
            "[err = 0X00000014] Not a directory\n");
}

TEST_F(InfoCommandTest, OtherBranches) {
  const std::string der = pki.WriteDer("c.cer", pki.Leaf("Plugin"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string outputStart;
  };
  // Without -certlist, -info, alone or with just -cert, has nothing to do. When -plugincert is
  // present, the plugin signature is computed before the list and fails first.
  const Case cases[] = {
      {"nothing to do", {"-info"}, "Error: Missing argument(s) to user command 'info' \nUsage:"},
      {"cert alone", {"-info", "-cert", der},
       "Error: Missing argument(s) to user command 'info' \nUsage:"},
      // A certificate without its key computes nothing, and the list is not
      // looked at.
      {"plugin signature comes first", {"-info", "-certlist", "-cert", der, "-plugincert", der},
       "Error: Computing Plugin Signature failed\n[err = 0X80090016] The plugin-signing certificate has no "
       "private key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult run = RunTool(c.args, pki.env());
    EXPECT_EQ(run.status, 1);
    // Only the start of the output is compared, so the usage text that follows the message is not
    // pinned down.
    EXPECT_EQ(run.out.substr(0, c.outputStart.size()), c.outputStart);
  }
}

}  // namespace
}  // namespace tmrk
