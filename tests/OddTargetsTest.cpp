// Every command on targets that are no plain script: each ends with a clear
// message and its status, never with a hang or a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include "tests/ToolTest.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::RunResult;
using test::WriteFile;

// The tail of the message that verify prints for a signed file, used as an expected line and as a
// substring to search for.
constexpr const char* kSigned = "has a valid digital signature";

// Builds on ToolTest's dir_, Run and SignArgs. Each helper returns the arguments for, or the
// result of, one run of the tool.
class OddTargets : public test::ToolTest {
 protected:
  // Under a time limit: a run that hangs is killed and fails.
  RunResult RunLimited(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) const {
    // timeout sends SIGKILL after 60 seconds, so a hanging run ends with a status that no case
    // expects instead of stalling the test.
    return Run(args, extra, {"/usr/bin/timeout", "-s", "KILL", "60"});
  }
  std::vector<std::string> Sign(const std::string& path, bool force = false) const {
    return force ? SignArgs(path, {"-force"}) : SignArgs(path);
  }
  // Writes and signs a fresh script and checks that the sign succeeded, because later cases count
  // on the file holding a signature.
  std::string SignedScript(const std::string& name, const std::string& content = "echo odd\n") {
    const std::string path = dir_.File(name);
    WriteFile(path, content);
    EXPECT_EQ(Run(SignArgs(path)).status, 0);
    return path;
  }
};

TEST_F(OddTargets, EachCommandEndsWithAClearMessage) {
  const std::string dir = dir_.File("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoWithWriter = dir_.File("fifo-w");
  ASSERT_EQ(mkfifo(fifoWithWriter.c_str(), 0600), 0);
  // Opening read-write does not wait for a peer. This keeps a writer on the FIFO during every run
  // until the close below.
  const int writer = open(fifoWithWriter.c_str(), O_RDWR | O_CLOEXEC);  // stays open as a writer
  ASSERT_GE(writer, 0);
  const std::string dangling = dir_.File("dangling");
  // The link points at a path that is never created.
  ASSERT_EQ(symlink(dir_.File("nowhere").c_str(), dangling.c_str()), 0);
  const std::string readOnly = SignedScript("ro.sh");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  const std::string link = dir_.File("ro-link");
  ASSERT_EQ(symlink(readOnly.c_str(), link.c_str()), 0);
  const std::string roDir = dir_.File("ro-dir");
  ASSERT_EQ(mkdir(roDir.c_str(), 0755), 0);
  const std::string inRoDir = roDir + "/in.sh";
  WriteFile(inRoDir, "echo in\n");
  // The directory is made read-only only after the file in it is written, so the file stays
  // writable while no new entry can be made beside it.
  ASSERT_EQ(chmod(roDir.c_str(), 0555), 0);

  // A template whose %s fill replaces with the path. Both FIFOs and /dev/null get this message
  // from every command.
  const std::string notAFile = "Error: Unable to access user file '%s'.\n[err = 0X80070057] The name is neither a file nor a directory\n";
  const auto fill = [](std::string text, const std::string& path) {
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
    return text;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // the first lines of the output
  };
  std::vector<Case> cases;
  // The four commands run on a FIFO without a writer, on one with a writer and on a device node,
  // and each must refuse with status 1.
  for (const std::string& other : {fifo, fifoWithWriter, std::string("/dev/null")}) {
    cases.push_back({"sign " + other, Sign(other), 1, fill(notAFile, other)});
    for (const char* command : {"-remove", "-verify", "-issigned"}) {
      cases.push_back({std::string(command) + " " + other, {command, other}, 1, fill(notAFile, other)});
    }
  }
  const std::string isDir = "[err = 0X00000015] Is a directory\n";
  const std::string notFound = "Error: User file not found '" + dangling + "'.\nUsage:";
  cases.insert(cases.end(), {
      {"sign a directory", Sign(dir), 1, "Error: Unable to sign file '" + dir + "'\n" + isDir},
      {"remove a directory", {"-remove", dir}, 1, "Error: Unable to read file '" + dir + "'\n" + isDir},
      {"verify a directory", {"-verify", dir}, 1, "Error: Unable to read file '" + dir + "'\n" + isDir},
      {"issigned a directory", {"-issigned", dir}, 1, "Error: Unable to read file '" + dir + "'\n" + isDir},
      {"sign a dangling link", Sign(dangling), 1, notFound},
      {"remove a dangling link", {"-remove", dangling}, 1, notFound},
      {"verify a dangling link", {"-verify", dangling}, 1, notFound},
      {"issigned a dangling link", {"-issigned", dangling}, 1, notFound},
      {"verify a link to a read-only file", {"-verify", link}, 1, "The file '" + link + "' " + kSigned + "\n"},
      {"issigned a link to a read-only file", {"-issigned", link}, 0, "The file '" + link + "' has a digital signature\n"},
      {"sign a link to a read-only file", Sign(link), 1,
       "Error: Unable to sign file '" + link + "'\n[err = 0X0000000D] Permission denied\n"},
      {"remove a link to a read-only file", {"-remove", link}, 1,
       "Error: Unable to remove digital signature from file '" + link + "'\n[err = 0X0000000D] Permission denied\n"},
      {"sign -force a link to a read-only file", Sign(link, true), 0, "The file '" + link + "' was properly signed\n"},
      {"remove -force a link to a read-only file", {"-remove", "-force", link}, 0,
       "The digital signature was succesfully removed from file '" + link + "'\n"},
      {"sign a file in a read-only directory", Sign(inRoDir), 0, "The file '" + inRoDir + "' was properly signed\n"},
      {"verify a file in a read-only directory", {"-verify", inRoDir}, 1, "The file '" + inRoDir + "' " + kSigned + "\n"},
      {"issigned a file in a read-only directory", {"-issigned", inRoDir}, 0,
       "The file '" + inRoDir + "' has a digital signature\n"},
      {"remove from a file in a read-only directory", {"-remove", inRoDir}, 0,
       "The digital signature was succesfully removed from file '" + inRoDir + "'\n"},
  });
  // Only the expected prefix of the output is compared, because some messages go on, such as the
  // usage text after notFound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunLimited(c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
  }
  // The writer is closed only after all runs, so the FIFO had a writer for each of its cases.
  close(writer);
  // This file was signed in place and then had the signature removed in place, so it ends as first
  // written.
  EXPECT_EQ(ReadFile(inRoDir), "echo in\n");
  // After the forced sign and remove through the link, the target again holds its first content,
  // keeps mode 0444, and the link stays a link.
  EXPECT_EQ(ReadFile(readOnly), "echo odd\n");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::FileMode(readOnly), 0444u);
}

// A sparse file past 4 GiB: its offsets need 64 bits, its content is read
// whole, and the block goes on and off its end.
TEST_F(OddTargets, SparseFileLargerThanFourGigabytes) {
  const std::string path = dir_.File("sparse.sh");
  WriteFile(path, "echo sparse\n");
  // 2^32 + 4097 bytes, so the size and the offset of the end exceed 32 bits.
  const off_t size = (off_t{1} << 32) + 4097;
  // truncate extends the file with a hole, so the content is the script followed by zero bytes.
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  ASSERT_EQ(RunLimited(Sign(path)).status, 0);
  EXPECT_NE(RunLimited({"-verify", path}).out.find(kSigned), std::string::npos);
  EXPECT_EQ(RunLimited({"-issigned", path}).status, 0);
  const RunResult remove = RunLimited({"-remove", path});
  EXPECT_EQ(remove.out, "The digital signature was succesfully removed from file '" + path + "'\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Remove must bring the size back to exactly what it was before the sign.
  EXPECT_EQ(st.st_size, size);
}

// Another program cuts the file while the tool reads it (at its first or a
// later read): the run says it cannot read or sign, or that the content no
// longer matches, and stops.
TEST_F(OddTargets, FileThatShrinksWhileBeingRead) {
  const std::string source = SignedScript("source.sh", std::string(300000, 's'));
  // These signed bytes are copied into the target before each case, because a case cuts the file
  // it runs on.
  const std::string signedBytes = ReadFile(source);
  const std::string path = dir_.File("shrinking.sh");
  const std::string cut = "[err = 0X0000003D] The file ended sooner than its size said; another program cut it\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int read;  // which read of the file finds it cut
    int status;
    std::string out;
  } cases[] = {
      {"sign", Sign(path), 1, 1, "Error: Unable to sign file '" + path + "'\n" + cut},
      {"sign, content read", Sign(path), 3, 1, "Error: Unable to sign file '" + path + "'\n" + cut},
      {"remove", {"-remove", path}, 1, 1, "Error: Unable to read file '" + path + "'\n" + cut},
      {"verify", {"-verify", path}, 1, 1, "Error: Unable to read file '" + path + "'\n" + cut},
      {"verify, content read", {"-verify", path}, 2, 1,
       "Warning: The file '" + path + "' does not have a valid digital signature\n"},
      {"issigned", {"-issigned", path}, 1, 1, "Error: Unable to read file '" + path + "'\n" + cut},
  };
  // The case where verify is cut at its second read is reported as an invalid signature, not as a
  // read error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, signedBytes);
    const RunResult run =
        RunLimited(c.args, test::FaultLibraryEnv(path, {"TMRK_FAULT_SHRINK_READ=" + std::to_string(c.read) + ":1000"}));
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
  }
}

}  // namespace
}  // namespace tmrk
