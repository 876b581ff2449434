#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/Options.h"
#include "certs/PasswordFile.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::TempDir;

TEST(PasswordFile, TakesTheFirstLineWithoutItsLineEnd) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string password;
  };
  const Case cases[] = {
      {"line feed", "secret\n", "secret"},
      {"carriage return and line feed", "secret\r\nsecond line\n", "secret"},
      {"no line end", "secret", "secret"},
      {"only the first line", "one\ntwo\n", "one"},
      {"blanks are part of it", " pass word \n", " pass word "},
      {"a lone carriage return inside stays", "a\rb\n", "a\rb"},
      {"empty file", "", ""},
      {"empty first line", "\nlater\n", ""},
      {"UTF-8 text", "p\xC3\xA4ss\n", "p\xC3\xA4ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(dir.File("pw"), c.content);
    std::string password = "stale";
    ASSERT_TRUE(ReadPasswordFile(dir.File("pw"), &password));
    EXPECT_EQ(password, c.password);
  }
}

TEST(PasswordFile, RefusesWhatIsNoPasswordFile) {
  TempDir dir;
  test::WriteFile(dir.File("latin1"), "p\xE4ss\n");
  test::WriteFile(dir.File("huge"), std::string(100 * 1024, 'x'));
  std::vector<std::string> paths = {dir.File("missing"), dir.path(), dir.File("latin1"),
                                    dir.File("huge")};
  // Root reads a file of any mode; only others can be kept out.
  if (geteuid() != 0) {
    test::WriteFile(dir.File("locked"), "secret\n");
    EXPECT_EQ(chmod(dir.File("locked").c_str(), 0), 0);
    paths.push_back(dir.File("locked"));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string password = "stale";
    EXPECT_FALSE(ReadPasswordFile(path, &password));
    EXPECT_EQ(password, "");
  }
}

// Empties the pipe behind fd to its end, so that the writer is never left
// waiting on a reader that gave up early.
void Drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Reads path while another thread writes content into the pipe whose read end
// is readFd.
bool ReadWhileWriting(const std::string& path, int readFd, int writeFd, const std::string& content,
                      std::string* password) {
  std::thread writer([&] {
    EXPECT_EQ(write(writeFd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    close(writeFd);
  });
  const bool ok = ReadPasswordFile(path, password);
  Drain(readFd);
  writer.join();
  return ok;
}

TEST(PasswordFile, ReadsPipesAndStandardInputUpTo64KiB) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string password;
  };
  const Case cases[] = {
      {"first line of a pipe", "secret\nsecond\n", true, "secret"},
      {"exactly 64 KiB", "pw\n" + std::string(kMaxPasswordFileSize - 3, 'x'), true, "pw"},
      {"one byte more", "pw\n" + std::string(kMaxPasswordFileSize - 2, 'x'), false, ""},
      {"empty pipe", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string password = "stale";
    EXPECT_EQ(ReadWhileWriting("/dev/fd/" + std::to_string(fds[0]), fds[0], fds[1], c.content,
                               &password),
              c.ok);
    EXPECT_EQ(password, c.password);
    close(fds[0]);

    // "-" is standard input.
    ASSERT_EQ(pipe(fds), 0);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    password = "stale";
    EXPECT_EQ(ReadWhileWriting("-", STDIN_FILENO, fds[1], c.content, &password), c.ok);
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    EXPECT_EQ(password, c.password);

    // A named pipe: the read waits until the writer comes. The writer waits
    // for a reader for five seconds at most, so a read that never opens the
    // pipe fails the test instead of hanging it.
    password = "stale";
    std::thread writer([&] {
      int fd = -1;
      for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) usleep(10 * 1000);
      }
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
      EXPECT_EQ(write(fd, c.content.data(), c.content.size()),
                static_cast<ssize_t>(c.content.size()));
      close(fd);
    });
    EXPECT_EQ(ReadPasswordFile(fifo, &password), c.ok);
    writer.join();
    EXPECT_EQ(password, c.password);
  }
}

TEST(PasswordFile, OptionTakesThePath) {
  ToolOptions options;
  ArgumentStop stop;
  ASSERT_TRUE(ParseArguments({"tool", "-sign", "-cert", "a.pfx", "-PassFile", "-pw.txt", "x.txt"},
                             &options, &stop));
  EXPECT_EQ(options.passwordFile, "-pw.txt");
  EXPECT_EQ(options.password, "");
  EXPECT_EQ(options.fileName, "x.txt");
}

}  // namespace
}  // namespace tmrk
