#include "base/SignedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/LastError.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::FileMode;
using test::ReadFile;
using test::TempDir;
using test::TraceCapture;
using test::WriteFile;

TEST(SignedFile, ReadChunksDeliversFullChunksThenTheRest) {
  TempDir dir;
  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteFile(dir.File("f"), bytes);
  SignedFile file;
  ASSERT_TRUE(file.Open(dir.File("f"), false, false));
  file.SetRemaining(10000);
  std::vector<std::string> chunks;
  ASSERT_TRUE(file.ReadChunks(&chunks));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 4096u);
  EXPECT_EQ(chunks[1].size(), 4096u);
  EXPECT_EQ(chunks[2].size(), 1808u);
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], bytes);
}

// The file is read in large blocks, yet the sink sees what one read per
// chunk would give it: every chunk full but the last, in file order, and
// after a short file or a stop only the chunks such reads would have made.
TEST(SignedFile, ReadChunksAcrossReadBlocks) {
  constexpr size_t kBlock = SignedFile::kReadBlockSize;
  constexpr size_t kChunk = SignedFile::kChunkSize;
  struct Case {
    const char* name;
    size_t fileSize;
    uint64_t announced;
    size_t stopAfter;  // the sink refuses the chunk with this number (from 1); 0: never
    bool result;
    size_t delivered;  // bytes in the chunks handed on
    int64_t position;  // where the file stands afterwards
  };
  const Case cases[] = {
      {"one byte short of a block", kBlock - 1, kBlock - 1, 0, true, kBlock - 1, kBlock - 1},
      {"one block", kBlock, kBlock, 0, true, kBlock, kBlock},
      {"a block and a byte", kBlock + 1, kBlock + 1, 0, true, kBlock + 1, kBlock + 1},
      {"two blocks and a part", 2 * kBlock + 1808, 2 * kBlock + 1808, 0, true, 2 * kBlock + 1808,
       2 * kBlock + 1808},
      {"the first bytes only", 2 * kBlock, kBlock + 10, 0, true, kBlock + 10, kBlock + 10},
      {"file shorter than announced", kBlock + 37856, kBlock + 137856, 0, false, kBlock + 36864,
       kBlock + 37856},
      {"stopped in the first block", 2 * kBlock, 2 * kBlock, 3, false, 3 * kChunk, 3 * kChunk},
      {"stopped at a block's last chunk", 2 * kBlock, 2 * kBlock, kBlock / kChunk, false, kBlock,
       kBlock},
  };
  TempDir dir;
  std::string bytes(2 * kBlock + 137856, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File("f"), bytes.substr(0, c.fileSize));
    SignedFile file;
    ASSERT_TRUE(file.Open(dir.File("f"), false, false));
    file.SetRemaining(c.announced);
    std::string seen;
    size_t chunks = 0;
    bool shortBeforeLast = false;
    const bool result = file.ReadChunks([&](std::string_view chunk) {
      shortBeforeLast = shortBeforeLast || seen.size() % kChunk != 0;
      seen.append(chunk);
      return ++chunks != c.stopAfter;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(shortBeforeLast);
    EXPECT_EQ(seen.size(), c.delivered);
    EXPECT_TRUE(seen == bytes.substr(0, c.delivered));
    int64_t position = -1;
    ASSERT_TRUE(file.Position(&position));
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(file.Remaining(), c.announced - static_cast<uint64_t>(c.position));
  }
}

TEST(SignedFile, ReadChunksErrors) {
  TempDir dir;
  WriteFile(dir.File("f"), "short");
  {
    TraceCapture trace;
    SignedFile file;
    ASSERT_TRUE(file.Open(dir.File("f"), false, false));
    std::vector<std::string> chunks;
    EXPECT_FALSE(file.ReadChunks(&chunks));
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(trace.Contains("[0X8000FFFF]"));
  }
  {
    TraceCapture trace;
    SignedFile file;
    file.SetRemaining(5);
    std::vector<std::string> chunks;
    EXPECT_FALSE(file.ReadChunks(&chunks));
    EXPECT_TRUE(trace.Contains("[0X80070006]"));
  }
  {
    SignedFile file;  // announced longer than the file
    ASSERT_TRUE(file.Open(dir.File("f"), false, false));
    file.SetRemaining(6);
    std::vector<std::string> chunks;
    EXPECT_FALSE(file.ReadChunks(&chunks));
  }
}

TEST(SignedFile, SizeKeepsPositionAndTruncateCuts) {
  TempDir dir;
  WriteFile(dir.File("empty"), "");
  WriteFile(dir.File("f"), "0123456789");
  SignedFile file;
  ASSERT_TRUE(file.Open(dir.File("empty"), false, false));
  EXPECT_EQ(file.Size(), 0);
  ASSERT_TRUE(file.Open(dir.File("f"), true, false));
  ASSERT_TRUE(file.Seek(4, SignedFile::Origin::start));
  EXPECT_EQ(file.Size(), 10);
  int64_t pos;
  ASSERT_TRUE(file.Position(&pos));
  EXPECT_EQ(pos, 4);
  ASSERT_TRUE(file.TruncateHere());
  ASSERT_TRUE(file.Seek(0, SignedFile::Origin::start));
  ASSERT_TRUE(file.TruncateHere());
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(ReadFile(dir.File("f")), "");
}

TEST(SignedFile, ReadOnlyFileWithoutForceIsRefused) {
  TempDir dir;
  WriteFile(dir.File("ro"), "data");
  ASSERT_EQ(chmod(dir.File("ro").c_str(), 0444), 0);
  TraceCapture trace;
  SignedFile file;
  EXPECT_FALSE(file.Open(dir.File("ro"), true, false));
  EXPECT_TRUE(trace.Contains("[0X00001779]"));
  EXPECT_EQ(FileMode(dir.File("ro")), 0444u);
  EXPECT_EQ(ReadFile(dir.File("ro")), "data");
}

TEST(SignedFile, ForceLiftsAndCloseRestoresTheExactMode) {
  struct Case {
    const char* name;
    unsigned mode;
  };
  const Case cases[] = {{"read-only", 0444}, {"odd read-only", 0551}, {"writable", 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("f");
    WriteFile(path, "abc");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    {
      SignedFile file;
      ASSERT_TRUE(file.Open(path, true, true));
      ASSERT_TRUE(file.Seek(0, SignedFile::Origin::end));
      size_t written;
      ASSERT_TRUE(file.WriteExact("d", 1, &written));
    }  // the destructor closes
    EXPECT_EQ(FileMode(path), c.mode);
    EXPECT_EQ(ReadFile(path), "abcd");
  }
}

TEST(SignedFile, LockedFileKeepsItsModeWhenTheForcedOpenGivesUp) {
  TempDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "abc");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  SignedFile reader;  // a shared lock keeps the update open out
  ASSERT_TRUE(reader.Open(path, false, false));
  SignedFile writer;
  EXPECT_FALSE(writer.Open(path, true, true, std::chrono::milliseconds(50)));
  EXPECT_EQ(FileMode(path), 0444u);
}

TEST(SignedFile, SharingRules) {
  constexpr std::chrono::milliseconds kNoWait(0);
  TempDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "abc");
  SignedFile first, second, writer;
  ASSERT_TRUE(first.Open(path, false, false));
  EXPECT_TRUE(second.Open(path, false, false)) << "two readers work together";
  EXPECT_FALSE(writer.Open(path, true, false, kNoWait)) << "no writer beside a reader";
  first.Close();
  second.Close();
  ASSERT_TRUE(writer.Open(path, true, false));
  SignedFile lateReader;
  TraceCapture trace;
  EXPECT_FALSE(lateReader.Open(path, false, false)) << "no reader while an update is open";
  EXPECT_TRUE(trace.lines().empty());
}

// An update open waits for another opener to let go, for a bounded time,
// and then says what kept it out.
TEST(SignedFile, UpdateOpenWaitsForTheLock) {
  TempDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "abc");
  auto holder = std::make_unique<SignedFile>();
  ASSERT_TRUE(holder->Open(path, false, false));
  SignedFile tooImpatient;
  EXPECT_FALSE(tooImpatient.Open(path, true, false, std::chrono::milliseconds(100)));
  EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(EWOULDBLOCK));
  EXPECT_NE(GetLastErrorInfo().text.find("locked by another program"), std::string::npos);

  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  SignedFile writer;
  EXPECT_TRUE(writer.Open(path, true, false));
  release.join();
}

// Two forced runs on one read-only file: the second waits while the first
// has the mode lifted, then finds the file's own mode again, so the file
// ends read-only whatever the order.
TEST(SignedFile, ForcedRunsOneAfterTheOtherKeepTheFileReadOnly) {
  TempDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "abc");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  auto first = std::make_unique<SignedFile>();
  ASSERT_TRUE(first->Open(path, true, true));
  ASSERT_EQ(FileMode(path), 0644u);
  bool secondOpened = false;
  std::thread second([&] {
    SignedFile file;
    secondOpened = file.Open(path, true, true);
    size_t written = 0;
    secondOpened = secondOpened && file.Seek(0, SignedFile::Origin::end) && file.WriteExact("2", 1, &written);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.reset();
  second.join();
  EXPECT_TRUE(secondOpened);
  EXPECT_EQ(ReadFile(path), "abc2");
  EXPECT_EQ(FileMode(path), 0444u);
}

// A user who may not open their read-only file for writing: force lifts the
// mode through a descriptor opened for reading, opens the file again, and
// gives the mode back. Root passes the mode check anyway, so the test takes
// another user's identity in a child.
TEST(SignedFile, ForceWorksForAnOwnerTheModeKeepsOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.File("f");
  WriteFile(path, "abc");
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0440), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
    if (access(path.c_str(), R_OK) != 0) _exit(77);  // a temporary directory the user cannot reach
    SignedFile plain;
    if (plain.Open(path, true, false)) _exit(4);
    SignedFile file;
    size_t written = 0;
    if (!file.Open(path, true, true) || !file.Seek(0, SignedFile::Origin::end) || !file.WriteExact("d", 1, &written)) {
      _exit(5);
    }
    _exit(file.Close() ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the temporary directory is closed to other users";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), "abcd");
  EXPECT_EQ(FileMode(path), 0440u);
}

TEST(SignedFile, ReopenRefusesAPathThatNamesAnotherFile) {
  TempDir dir;
  WriteFile(dir.File("a"), "a");
  WriteFile(dir.File("b"), "b");
  const int opened = open(dir.File("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  int reopened = -1;
  EXPECT_FALSE(ReopenSameFile(opened, dir.File("b"), &reopened));
  EXPECT_EQ(reopened, -1);
  EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(ESTALE));
  ASSERT_TRUE(ReopenSameFile(opened, dir.File("a"), &reopened));
  close(reopened);
  close(opened);
}

// A named pipe with no writer must not hold the tool forever: the open
// returns at once and the pipe reads as an empty file.
TEST(SignedFile, PipeWithoutWriterDoesNotBlock) {
  TempDir dir;
  const std::string path = dir.File("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  for (const bool forUpdate : {false, true}) {
    SCOPED_TRACE(forUpdate ? "update" : "read");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(5);
      SignedFile file;
      const bool opened = file.Open(path, forUpdate, false);
      _exit(opened && file.Size() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the open waited for a writer";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(SignedFile, MissingFile) {
  TempDir dir;
  SignedFile file;
  EXPECT_FALSE(file.Open(dir.File("missing"), false, false));
  EXPECT_FALSE(file.Open(dir.File("missing"), true, true));
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
}  // namespace tmrk
