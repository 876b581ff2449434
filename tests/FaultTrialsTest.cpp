// Fault trials with the built tool: signs killed at random moments of a
// 64 MiB file, signs under a file-size limit, signers racing on one file,
// and verifies running beside signs. TMRK_FAULT_TRIALS sets the number of
// kills (100 unless set; CI sets fewer) and scales the other trials.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "tests/ToolTest.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::RunResult;
using test::WriteFile;

int Trials() {
  const char* text = std::getenv("TMRK_FAULT_TRIALS");
  const int trials = text != nullptr ? std::atoi(text) : 0;
  return trials > 0 ? trials : 100;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A large file held against the bytes it should start with, read through
// one small buffer (a 64 MiB file is read after every kill): whether it
// starts with them, and what follows them.
struct Compared {
  bool startsWith = false;
  std::string rest;
};
Compared CompareWith(const std::string& path, const std::string& expected) {
  Compared result;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  static char buffer[1 << 20];
  size_t at = 0;
  result.startsWith = true;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    const size_t got = static_cast<size_t>(n);
    const size_t inExpected = at < expected.size() ? std::min(got, expected.size() - at) : 0;
    if (expected.compare(at, inExpected, buffer, inExpected) != 0) result.startsWith = false;
    result.rest.append(buffer + inExpected, got - inExpected);
    at += got;
  }
  close(fd);
  if (at < expected.size()) result.startsWith = false;
  return result;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class FaultTrials : public test::ToolTest {
 protected:
  RunResult Verify(const std::string& path) const { return Run({"-verify", path}); }
};

// Killed anywhere, a sign leaves the content as it was; verify calls only a
// finished block valid; remove gives back the original byte for byte.
TEST_F(FaultTrials, SignKilledAtRandomMomentsOfALargeFile) {
  const std::string path = dir_.File("big.sh");
  std::string original;
  original.reserve(64u << 20);
  for (int line = 0; original.size() < (64u << 20); ++line) original += "echo line " + std::to_string(line) + "\r\n";
  original.resize(64u << 20);
  WriteFile(path, original);
  // The kills fall anywhere in a whole run, timed on a warm file (the
  // shortest of three).
  auto full = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run(SignArgs(path)).status, 0);
    full = std::min(full, std::chrono::steady_clock::now() - start);
  }
  const std::string block = CompareWith(path, original).rest;
  ASSERT_FALSE(block.empty());
  ASSERT_EQ(Run({"-remove", path}).status, 0);

  std::mt19937 random(20261216);
  std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 11 / 10);
  int untouched = 0, complete = 0, partial = 0;
  const int trials = Trials();
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    // Each trial starts from the original, which the last remove gave back.
    const pid_t pid = Start(SignArgs(path));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const Compared left = CompareWith(path, original);
    ASSERT_TRUE(left.startsWith) << "content bytes changed";
    if (left.rest.empty()) {
      ++untouched;
    } else if (left.rest == block) {
      ++complete;
    } else {
      ++partial;
      EXPECT_FALSE(Contains(Verify(path).out, "has a valid digital signature")) << "a broken block called valid";
    }
    ASSERT_EQ(Run({"-remove", path}).status, 0);
    const Compared removed = CompareWith(path, original);
    ASSERT_TRUE(removed.startsWith && removed.rest.empty()) << "remove did not give back the original";
  }
  std::cout << "kills: " << trials << " within " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count()
            << " ms runs (untouched " << untouched << ", block cut short " << partial
            << ", block complete " << complete << "), content bytes lost: 0\n";
}

// A sign that hits the file-size limit fails and leaves the file exactly as
// it was; one that has the room signs.
TEST_F(FaultTrials, SignUnderAFileSizeLimitLeavesTheFileAlone) {
  const std::string content(100000, 'c');
  const std::string path = dir_.File("limited.sh");
  struct Case {
    const char* name;
    bool signedBefore;
    std::string kept;
  } cases[] = {{"unsigned", false, ""}, {"signed", true, ""}, {"signed, with kept bytes", true, "echo two\n"}};
  int refused = 0, signedRuns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, content);
    if (c.signedBefore) {
      ASSERT_EQ(Run(SignArgs(path)).status, 0);
    }
    const std::string before = ReadFile(path) + c.kept;
    WriteFile(path, before);
    ASSERT_EQ(Run(SignArgs(path)).status, 0);
    const std::string after = ReadFile(path);
    const int64_t size = static_cast<int64_t>(before.size());
    const int64_t needed = static_cast<int64_t>(after.size());
    for (const int64_t limit : {size - 1, size, size + 1, size + 31, size + 32, size + 33, size + 500, needed - 1,
                                needed, needed + 20000}) {
      SCOPED_TRACE(limit);
      WriteFile(path, before);
      const RunResult run = Run(SignArgs(path), {}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit)});
      if (run.status == 0) {
        ++signedRuns;
        EXPECT_EQ(ReadFile(path), after);
        EXPECT_GE(limit, needed);
      } else {
        ++refused;
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Contains(run.out, "Unable to sign file")) << run.out;
        EXPECT_EQ(ReadFile(path), before);
      }
    }
  }
  std::cout << "file-size limits: " << refused + signedRuns << " (refused " << refused << ", signed " << signedRuns
            << "), files changed by a refused sign: 0\n";
}

// Eight signers at once on one file take their turns: all succeed, and the
// file ends with its content, the bytes a user added, and one valid block.
TEST_F(FaultTrials, EightConcurrentSignersAllSucceed) {
  const TextFileSigner signer;
  const std::string path = dir_.File("shared.sh");
  const std::string content = "#!/bin/sh\necho shared\n";
  const int rounds = std::max(1, Trials() / 20);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    WriteFile(path, content);
    ASSERT_EQ(Run(SignArgs(path)).status, 0);
    WriteFile(path, ReadFile(path) + "echo added\n");
    std::vector<RunResult> results(8);
    std::vector<std::thread> signers;
    for (RunResult& result : results) signers.emplace_back([&] { result = Run(SignArgs(path)); });
    for (std::thread& t : signers) t.join();
    for (const RunResult& result : results) {
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_EQ(result.out, "The file '" + path + "' was properly signed\n");
    }
    const std::string file = ReadFile(path);
    EXPECT_EQ(file.compare(0, content.size() + 11, content + "echo added\n"), 0);
    EXPECT_EQ(Count(file, signer.beginLine), 1u);
    EXPECT_TRUE(Contains(Verify(path).out, "has a valid digital signature"));
  }
  std::cout << "concurrent signers: " << rounds * 8 << " runs in rounds of 8, all succeeded\n";
}

// A verify beside a sign sees the file before or after it, never between:
// it reports a valid signature or that the file is busy, nothing else.
TEST_F(FaultTrials, VerifyBesideSignNeverSeesAHalfWrittenBlock) {
  const std::string path = dir_.File("busy.sh");
  WriteFile(path, std::string(16 << 20, 'v'));  // long enough for a verify to meet a sign
  ASSERT_EQ(Run(SignArgs(path)).status, 0);
  std::atomic<bool> signing{true};
  std::thread signer([&] {
    for (int i = 0; i < std::max(2, Trials() / 5); ++i) EXPECT_EQ(Run(SignArgs(path)).status, 0);
    signing = false;
  });
  int valid = 0, busy = 0;
  while (signing) {
    const RunResult verify = Verify(path);
    if (Contains(verify.out, "has a valid digital signature")) {
      ++valid;
    } else {
      EXPECT_TRUE(Contains(verify.out, "Unable to read file")) << verify.out;
      ++busy;
    }
  }
  signer.join();
  std::cout << "verifies beside signs: " << valid + busy << " (valid " << valid << ", file busy " << busy
            << "), half-written blocks seen: 0\n";
}

}  // namespace
}  // namespace tmrk
