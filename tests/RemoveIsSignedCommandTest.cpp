// The remove and issigned commands as a user runs them: the built tool, its
// console text byte for byte, its exit status and what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "tests/TestSupport.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::FileMode;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

const std::string kScript = "@echo off\r\necho Hello\r\n";

enum class Start { unsigned_, signedDefault, signedHash, signedNoMarker, empty };

// Writes the file the case starts from; the block holds a stand-in signature.
std::string Prepare(const std::string& path, Start start) {
  WriteFile(path, start == Start::empty ? "" : kScript);
  std::optional<std::optional<std::string>> marker;
  if (start == Start::signedDefault) marker.emplace();
  if (start == Start::signedHash) marker.emplace("#");
  if (start == Start::signedNoMarker) marker.emplace("");
  if (marker) {
    const TextFileSigner signer(*marker);
    SignedFile file;
    EXPECT_TRUE(file.Open(path, true, false));
    EXPECT_TRUE(WriteBlock(file, signer, std::string(1200, '\x33')));
  }
  return ReadFile(path);
}

std::string WithPath(const std::string& format, const std::string& path) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

TEST(RemoveIsSignedCommand, MessagesStatusesAndFiles) {
  const std::string kHas = "The file '%s' has a digital signature\n";
  const std::string kHasNo = "The file '%s' has no digital signature\n";
  const std::string kRead = "Error: Unable to read file '%s'\n";
  const std::string kRemoved = "The digital signature was succesfully removed from file '%s'\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the file name follows
    Start start;
    unsigned mode;
    std::string out;
    int status;
    bool removed;  // false: the file keeps its bytes
  } cases[] = {
      {"issigned, signed", {"-issigned"}, Start::signedDefault, 0644, kHas, 0, false},
      {"issigned, unsigned", {"-issigned"}, Start::unsigned_, 0644, kHasNo, 0, false},
      {"issigned, empty file", {"-issigned"}, Start::empty, 0644, kRead, 1, false},
      {"issigned, read-only signed", {"-issigned"}, Start::signedDefault, 0444, kHas, 0, false},
      {"issigned, other marker", {"-issigned", "-marker", "#"}, Start::signedDefault, 0644, kHasNo, 0, false},
      {"issigned, hash marker", {"-issigned", "-marker", "#"}, Start::signedHash, 0644, kHas, 0, false},
      {"issigned, no marker", {"-issigned", "-marker", ""}, Start::signedNoMarker, 0644, kHas, 0, false},
      {"remove, signed", {"-remove"}, Start::signedDefault, 0644, kRemoved, 0, true},
      {"remove, unsigned", {"-remove"}, Start::unsigned_, 0644, "Warning: " + kHasNo, 0, false},
      {"remove, unsigned read-only", {"-remove"}, Start::unsigned_, 0444, "Warning: " + kHasNo, 0, false},
      {"remove, empty file", {"-remove"}, Start::empty, 0644, kRead, 1, false},
      {"remove, other marker", {"-remove", "-marker", "#"}, Start::signedDefault, 0644, "Warning: " + kHasNo, 0, false},
      {"remove, hash marker", {"-remove", "-marker", "#"}, Start::signedHash, 0644, kRemoved, 0, true},
      {"remove, read-only", {"-remove"}, Start::signedDefault, 0444,
       "Error: Unable to remove digital signature from file '%s'\n[err = 0X0000000D] Permission denied\n", 1, false},
      {"remove, read-only, force", {"-remove", "-force"}, Start::signedDefault, 0444, kRemoved, 0, true},
      {"remove, writable, force", {"-force", "-remove"}, Start::signedDefault, 0600, kRemoved, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("hello.cmd");
    const std::string before = Prepare(path, c.start);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> args = c.args;
    args.push_back(path);
    const test::RunResult run = RunTool(
        args, {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path(), "SSL_CERT_FILE=" + dir.File("none"),
               "SSL_CERT_DIR=" + dir.path(), "LC_ALL=C"});
    EXPECT_EQ(run.out, WithPath(c.out, path));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(ReadFile(path), c.removed ? kScript : before);
    EXPECT_EQ(FileMode(path), c.mode);
  }
}

// A relative name is reported as the absolute path it resolves to.
TEST(RemoveIsSignedCommand, RelativeNameIsReportedResolved) {
  TempDir dir;
  Prepare(dir.File("hello.cmd"), Start::signedDefault);
  const std::vector<std::string> env = {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path(), "LC_ALL=C"};
  const test::RunResult removed = RunTool({"-remove", "hello.cmd"}, env, dir.path());
  EXPECT_EQ(removed.out, "The digital signature was succesfully removed from file '" + dir.File("hello.cmd") + "'\n");
  EXPECT_EQ(removed.status, 0);
  const test::RunResult checked = RunTool({"-issigned", "./hello.cmd"}, env, dir.path());
  EXPECT_EQ(checked.out, "The file '" + dir.File("hello.cmd") + "' has no digital signature\n");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(ReadFile(dir.File("hello.cmd")), kScript);
}

}  // namespace
}  // namespace tmrk
