/*
 * Exercises the plugin signature commands end to end through the tool. -info computes a plugin
 * signature from the plugin PFX and a publisher DER. -sign -pluginsign writes it into a library's
 * export slot or appends it to a Python script as a line. -verify checks it against the signer of
 * an image or a signed script. The fixture writes a trust file of two fixture CAs, forces English
 * messages and puts the fixture PFX and DERs in a temp dir. PluginText runs -info to get the
 * escaped-hex text the later cases pass on. Outputs are compared as exact prefixes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plugin/EscapedHex.h"
#include "tests/PluginTestFiles.h"

namespace tmrk {
namespace {

using test::PeFixture;
using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// Puts the path in place of every %s, so "The file '%s' was properly signed\n" names the file
// under test.
std::string Fill(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

// The fixture CA and the other fixture CA as trust, so that two publishers
// can sign text files; English system texts.
class PluginCommandTest : public ::testing::Test {
 protected:
  // The two CAs let both fixture publishers sign text files; LC_ALL=C keeps system texts such as
  // "No such file or directory" in English, as the expected errors need.
  PluginCommandTest() {
    WriteFile(dir.File("trust.pem"), ReadFile(PeFixture("ca.pem")) + ReadFile(PeFixture("other-ca.pem")));
    env = test::FixtureTrustEnv(dir, dir.File("trust.pem"));
    env.push_back("LC_ALL=C");
  }

  RunResult Run(const std::vector<std::string>& args) const { return test::RunTool(args, env); }

  // The text form that info prints for the publisher's DER, checked there.
  std::string PluginText(const std::string& publisherDer, const std::string& comment = {}) const {
    // Cutting the prefix and the last two characters, the closing quote and the newline, leaves
    // only the escaped hex; the EXPECTs fail the test if -info printed anything else.
    std::vector<std::string> args = {"-info", "-cert", pluginPfx, "-pass", "pw", "-plugincert", publisherDer};
    if (!comment.empty()) args.insert(args.end(), {"-comment", comment});
    const RunResult run = Run(args);
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string prefix = "Plugin signature : \"";
    EXPECT_EQ(run.out.substr(0, prefix.size()), prefix);
    return run.out.substr(prefix.size(), run.out.size() - prefix.size() - 2);
  }

  TempDir dir;
  std::vector<std::string> env;
  // These are declared after dir, so their fixture files are written inside it before the
  // constructor body runs.
  const std::string pluginPfx = test::FixturePfx(dir, "plugin");
  const std::string pluginDer = test::FixtureDer(dir, "plugin");
  const std::string leafDer = test::FixtureDer(dir, "leaf");
};

// info prints what the openssl command computes: PKCS #1 v1.5 over SHA-1 of
// the certificate's DER and the comment's UTF-8, octets reversed.
TEST_F(PluginCommandTest, InfoPrintsTheSignatureTheOpensslCommandMakes) {
  // An empty comment, an ASCII one, and one with non-ASCII letters and a check mark, so the
  // comment enters the hash as UTF-8 bytes.
  for (const std::string comment : {"", "Release 3.1", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x9C\x93"}) {
    SCOPED_TRACE(comment);
    std::vector<std::string> args = {"-info", "-cert", pluginPfx, "-pass", "pw", "-plugincert", leafDer};
    if (!comment.empty()) args.insert(args.end(), {"-comment", comment});
    const RunResult run = Run(args);
    const std::string expected = test::OpensslPluginSignature(dir, "plugin", leafDer, comment);
    // The signature is 128 bytes, the size of the slot that -sign fills later.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(run.out, "Plugin signature : \"" + EncodeEscapedHex(expected) + "\"\n");
    EXPECT_EQ(run.status, 0);
  }
  // The PFX is opened in memory: nothing of it reaches the personal store.
  EXPECT_FALSE(std::filesystem::exists(dir.File("data")));
}

TEST_F(PluginCommandTest, InfoFailures) {
  WriteFile(dir.File("pw.txt"), "pw\n");
  // A password file with a trailing newline still unlocks the PFX.
  EXPECT_EQ(Run({"-info", "-cert", pluginPfx, "-passfile", dir.File("pw.txt"), "-plugincert", leafDer}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"no PFX file", {"-info", "-cert", dir.File("none.pfx"), "-pass", "pw", "-plugincert", leafDer},
       "Error: Computing Plugin Signature failed\n[err = 0X00000002] No such file or directory\n"},
      {"a wrong password", {"-info", "-cert", pluginPfx, "-pass", "nope", "-plugincert", leafDer},
       "Error: Computing Plugin Signature failed\n"},
      {"no certificate file", {"-info", "-cert", pluginPfx, "-pass", "pw", "-plugincert", dir.File("none.der")},
       "Error: Computing Plugin Signature failed\n[err = 0X00000002] No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Run(c.args);
    // Every failure shares the first line; a missing file adds the OS error, a wrong password adds
    // nothing fixed.
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(run.status, 1);
  }
}

// The slot write changes exactly the 128 bytes at the export's offset, as
// objdump finds it, and the library keeps its mode; the command ends there.
TEST_F(PluginCommandTest, SignWritesTheLibrarySlotAndNothingElse) {
  const std::string path = dir.File("lib.dll");
  const std::string original = ReadFile(PeFixture("plugin64.dll"));
  WriteFile(path, original);
  // Mode 0600 is set first so the test can see that the write keeps it.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const std::string text = PluginText(leafDer);
  const RunResult run = Run({"-sign", "-pluginsign", text, path});
  EXPECT_EQ(run.out, Fill("The file '%s' was properly signed\n", path));
  EXPECT_EQ(run.status, 0);
  const std::string now = ReadFile(path);
  // objdump finds the slot's file offset independently of the tool.
  const uint64_t at = test::ObjdumpSlotOffset(PeFixture("plugin64.dll"));
  ASSERT_EQ(now.size(), original.size());
  for (size_t i = 0; i < now.size(); ++i) {
    // Every byte outside the 128 bytes starting at the slot offset must be unchanged.
    if (i < at || i >= at + 128) {
      ASSERT_EQ(now[i], original[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(now.substr(at, 128), DecodeEscapedHex(text));
  EXPECT_EQ(now, ReadFile(PeFixture("plugin64-endorsed.dll")));  // what the fixture script made with openssl
  EXPECT_EQ(test::FileMode(path), 0600u);
}

TEST_F(PluginCommandTest, SignRefusesLibrariesWithoutRoomAndWrongLengths) {
  const std::string text = PluginText(leafDer);
  std::string noExport = ReadFile(PeFixture("plugin64.dll"));
  // Damages the first occurrence of the export name, so the slot lookup finds nothing.
  noExport[noExport.find("TMRK_PLUGIN_SIGNATURE")] = 'X';
  WriteFile(dir.File("noexport.dll"), noExport);
  // A truncated copy, too short to hold the slot.
  WriteFile(dir.File("short.dll"), ReadFile(PeFixture("plugin64.dll")).substr(0, 0x600 + 100));
  WriteFile(dir.File("readonly.dll"), ReadFile(PeFixture("plugin64.dll")));
  ASSERT_EQ(chmod(dir.File("readonly.dll").c_str(), 0444), 0);
  WriteFile(dir.File("lib.dll"), ReadFile(PeFixture("plugin64.dll")));
  // A file without a usable slot gets "No space"; bad text or a file that cannot be written gets
  // "Unable". In every case the file stays byte for byte the same.
  const std::string noSpace = "Error: No space to update plugin signature\n";
  const std::string unable = "Error: Unable to update plugin signature\n";
  const struct {
    const char* name;
    std::string path;
    std::string text;
    std::string out;
  } cases[] = {
      {"a 32-bit library", PeFixture("plugin32.dll"), text, noSpace},
      {"a 64-bit executable", PeFixture("tool64.exe"), text, noSpace},
      {"a library without the export", dir.File("noexport.dll"), text, noSpace},
      {"a cut library", dir.File("short.dll"), text, noSpace},
      {"64 bytes", dir.File("lib.dll"), text.substr(0, 256), unable},
      {"129 bytes", dir.File("lib.dll"), text + "\\x00", unable},
      {"not the text form", dir.File("lib.dll"), std::string(512, 'z'), unable},
      {"a read-only library", dir.File("readonly.dll"), text, unable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.path);
    const RunResult run = Run({"-sign", "-pluginsign", c.text, c.path});
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFile(c.path), before);
  }
}

// A Python script gets the line, then the usual signing: without a
// certificate that stops, the line stays; a second line is refused.
TEST_F(PluginCommandTest, SignAppendsThePythonLineOnce) {
  const std::string text = PluginText(leafDer);
  const std::string path = dir.File("tool.py");
  WriteFile(path, "print('hello')");
  // Without a certificate, the line is appended and signing then stops on the missing argument,
  // leaving the line in place.
  const RunResult first = Run({"-sign", "-pluginsign", text, path});
  EXPECT_EQ(first.out.substr(0, 45), "Error: Missing argument(s) to user command 's");
  EXPECT_EQ(first.status, 1);
  const std::string appended = "print('hello')\nTMRK_PLUGIN_SIGNATURE = \"" + text + "\"\n";
  EXPECT_EQ(ReadFile(path), appended);

  // A script that already has the line is refused before signing, even with a certificate, and
  // stays untouched.
  const RunResult second = Run({"-sign", "-pluginsign", text, "-cert", test::FixturePfx(dir, "leaf"), "-pass", "pw", path});
  EXPECT_EQ(second.out, "Error: TMRK_PLUGIN_SIGNATURE already found in file so aborting.\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(ReadFile(path), appended);

  // Only a name ending in lowercase .py with something before it counts as a Python script.
  for (const char* name : {"SCRIPT.PY", ".py"}) {
    SCOPED_TRACE(name);
    WriteFile(dir.File(name), "print(1)\n");
    const RunResult run = Run({"-sign", "-pluginsign", text, dir.File(name)});
    EXPECT_EQ(run.out, "Error: Plugin signature for non-dynamic libraries is only supported for python scripts.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFile(dir.File(name)), "print(1)\n");
  }
}

// The signed script ends with the line and then the block over both; its
// plugin signature checks for the publisher who signed the block and for no
// other.
TEST_F(PluginCommandTest, SignedPythonScriptVerifiesForItsSignerOnly) {
  const std::string text = PluginText(leafDer);
  // The text was computed for the leaf certificate, so only the script signed by the leaf
  // publisher matches; the other publisher's script fails the plugin check.
  const struct {
    const char* publisher;
    bool endorsed;
  } cases[] = {{"leaf", true}, {"unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publisher);
    const std::string path = dir.File(std::string(c.publisher) + ".py");
    WriteFile(path, "print('hello')\n");
    const RunResult sign = Run({"-sign", "-pluginsign", text, "-cert", test::FixturePfx(dir, c.publisher), "-pass",
                                "pw", "-marker", "#", path});
    ASSERT_EQ(sign.status, 0) << sign.out;
    const std::string script = ReadFile(path);
    // A newline always goes before the line, so a script that ends in one gets a blank line; the
    // block follows with CRLF and the "#" marker.
    const std::string line = "print('hello')\n\nTMRK_PLUGIN_SIGNATURE = \"" + text + "\"\n\r\n#-----BEGIN-SIGNATURE-----\r\n";
    EXPECT_EQ(script.substr(0, line.size()), line);

    const RunResult verify = Run({"-verify", "-marker", "#", "-cert", pluginDer, "-pluginsign", text, path});
    const std::string expected = c.endorsed
                                     ? Fill("The file '%s' has a valid digital signature\nWarning: The certificate", path)
                                     : Fill("Error: The file '%s' doesn't have a valid digital signature\n[err = "
                                            "0X80090006] The plugin signature does not match the signer's "
                                            "certificate\nWarning: The certificate",
                                            path);
    EXPECT_EQ(verify.out.substr(0, expected.size()), expected);
    EXPECT_EQ(verify.status, 1);  // a text file always ends with 1
    // Without -pluginsign only the ordinary signature is checked, and it holds for both
    // publishers.
    const RunResult plain = Run({"-verify", "-marker", "#", path});
    EXPECT_EQ(plain.out.substr(0, path.size() + 10), "The file '" + path);
    EXPECT_NE(plain.out.find("' has a valid digital signature\n"), std::string::npos);
  }
}

// A script signed before it got its plugin line: the line lands after the
// old block's end line, and signing again takes the old block out, keeps the
// line and signs it with the rest.
TEST_F(PluginCommandTest, PluginLineAddedToASignedScriptSurvivesTheNewSignature) {
  const std::string text = PluginText(leafDer);
  const std::string path = dir.File("late.py");
  const std::string script = "print('hello')\n";
  WriteFile(path, script);
  const std::vector<std::string> sign = {"-cert", test::FixturePfx(dir, "leaf"), "-pass", "pw", "-marker", "#"};
  std::vector<std::string> first = {"-sign"};
  first.insert(first.end(), sign.begin(), sign.end());
  first.push_back(path);
  // The first signing runs without the plugin line, so the line only arrives with the second
  // signing.
  ASSERT_EQ(Run(first).status, 0);
  std::vector<std::string> again = {"-sign", "-pluginsign", text};
  again.insert(again.end(), sign.begin(), sign.end());
  again.push_back(path);
  const RunResult run = Run(again);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string kept = script + "\nTMRK_PLUGIN_SIGNATURE = \"" + text + "\"\n\r\n#-----BEGIN-SIGNATURE-----\r\n";
  EXPECT_EQ(ReadFile(path).substr(0, kept.size()), kept);
  EXPECT_NE(Run({"-verify", "-marker", "#", "-cert", pluginDer, "-pluginsign", text, path})
                .out.find("' has a valid digital signature\n"),
            std::string::npos);
  // Removing the block leaves the script with its plugin line, showing the line sits in the signed
  // content and not in the block.
  ASSERT_EQ(Run({"-remove", "-marker", "#", path}).status, 0);
  EXPECT_EQ(ReadFile(path), script + "\nTMRK_PLUGIN_SIGNATURE = \"" + text + "\"\n");
}

// An image's plugin signature must endorse the signer of its intact code
// signature: trust in that signer's chain plays no part, a changed image
// never passes.
TEST_F(PluginCommandTest, VerifyChecksTheImageSignerAgainstThePluginSignature) {
  std::string tampered = ReadFile(PeFixture("plugin64-endorsed-signed.dll"));
  // Flipping the low bit of one byte is enough to break the image hash.
  tampered[80] = static_cast<char>(tampered[80] ^ 1);  // a byte of the DOS stub, inside the hash
  WriteFile(dir.File("tampered.dll"), tampered);
  const std::string exeText = PluginText(leafDer);
  const std::string valid = "The file '%s' has a valid digital signature\n";
  const std::string notValid = "Error: The file '%s' doesn't have a valid digital signature\n";
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
    std::string out;
    int status;
  } cases[] = {
      {"endorsed signer", PeFixture("plugin64-endorsed-signed.dll"), {"-cert", pluginDer}, valid, 0},
      {"self-signed endorsed signer", PeFixture("plugin64-endorsed-selfsigned.dll"), {"-cert", pluginDer}, valid, 0},
      {"plugin key as PFX without password", PeFixture("plugin64-endorsed-signed.dll"),
       {"-cert", test::FixturePfx(dir, "plugin", "")}, valid, 0},
      {"signature from the option", PeFixture("tool64-signed.exe"), {"-cert", pluginDer, "-pluginsign", exeText},
       valid, 0},
      {"another comment", PeFixture("plugin64-endorsed-signed.dll"), {"-cert", pluginDer, "-comment", "x"},
       notValid + "[err = 0X80090006] The plugin signature does not match the signer's certificate\n", 1},
      {"another publisher", PeFixture("plugin64-endorsed-wrong-signer.dll"), {"-cert", pluginDer},
       notValid + "[err = 0X80090006] The plugin signature does not match the signer's certificate\n", 1},
      {"another plugin key", PeFixture("plugin64-endorsed-signed.dll"), {"-cert", test::FixtureDer(dir, "other-plugin")},
       notValid + "[err = 0X80090006] The plugin signature does not match the signer's certificate\n", 1},
      {"changed after signing", dir.File("tampered.dll"), {"-cert", pluginDer},
       notValid + "[err = 0X80096010] The signature does not match the image\n", 1},
      {"an empty slot", PeFixture("plugin64-signed.dll"), {"-cert", pluginDer},
       notValid + "[err = 0X80090006] The plugin signature does not match the signer's certificate\n", 1},
      {"no code signature", PeFixture("plugin64-endorsed.dll"), {"-cert", pluginDer},
       "Error: The file '%s' is not signed\n[err = 0X800B0100] The image carries no signature\n", 1},
      {"a certificate that does not load", PeFixture("plugin64-endorsed-signed.dll"),
       {"-cert", dir.File("none.der")}, "Error: Unable to load certificate '" + dir.File("none.der") + "'\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-verify"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(c.path);
    const RunResult run = Run(args);
    // Each expected message gets this case's path before the prefix comparison.
    const std::string expected = Fill(c.out, c.path);
    EXPECT_EQ(run.out.substr(0, expected.size()), expected);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace tmrk
