#include "base/ProcessStamp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tmrk {
namespace {

// A child that sends its own stamp up a pipe, then waits for a signal or
// exits at once.
struct Child {
  pid_t pid = -1;
  ProcessStamp stamp;
};

Child StartChild(bool waits) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    const ProcessStamp own = CurrentProcessStamp();
    (void)!write(channel[1], &own, sizeof own);
    if (waits) pause();
    _exit(0);
  }
  close(channel[1]);
  if (read(channel[0], &child.stamp, sizeof child.stamp) != sizeof child.stamp) child.stamp = {};
  close(channel[0]);
  return child;
}

TEST(ProcessStamp, TellsARunningProcessFromOneThatIsGone) {
  const ProcessStamp self = CurrentProcessStamp();
  ASSERT_EQ(self.pid, getpid());
  ASSERT_NE(self.startTime, 0u);
  const Child waiting = StartChild(true);
  const Child zombie = StartChild(false);
  Child reaped = StartChild(false);
  ASSERT_GT(waiting.pid, 0);
  ASSERT_GT(zombie.pid, 0);
  ASSERT_GT(reaped.pid, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(waitpid(reaped.pid, nullptr, 0), reaped.pid);
  EXPECT_EQ(waiting.stamp.pid, waiting.pid);
  EXPECT_NE(waiting.stamp.startTime, 0u);

  struct Case {
    const char* name;
    ProcessStamp stamp;
    bool running;
  };
  const Case cases[] = {
      {"this process", self, true},
      {"this process, start time unknown", {self.pid, 0}, true},
      {"this id with another start time: a reused id", {self.pid, self.startTime + 1}, false},
      {"a child at work", waiting.stamp, true},
      {"a child that exited, not yet reaped", zombie.stamp, false},
      {"a child that exited and was reaped", reaped.stamp, false},
      {"no process id", {0, self.startTime}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsProcessRunning(c.stamp), c.running);
  }
  kill(waiting.pid, SIGKILL);
  waitpid(waiting.pid, nullptr, 0);
  waitpid(zombie.pid, nullptr, 0);
}

TEST(ProcessStamp, ReadsOnlyTheFormItWrites) {
  const ProcessStamp self = CurrentProcessStamp();
  const std::string text = FormatProcessStamp(self);
  ProcessStamp read;
  size_t used = 0;
  ASSERT_TRUE(ParseProcessStamp(text + "-rest", &read, &used));
  EXPECT_EQ(read, self);
  EXPECT_EQ(used, text.size());

  struct Case {
    const char* text;
    bool parses;
    ProcessStamp stamp;
    size_t used;
  };
  const Case cases[] = {
      {"12-345", true, {12, 345}, 6},
      {"7-0-XXXXXX", true, {7, 0}, 3},
      {"7-18446744073709551615", true, {7, 18446744073709551615u}, 22},
      {"0-345", false, {}, 0},
      {"12", false, {}, 0},
      {"12-", false, {}, 0},
      {"-345", false, {}, 0},
      {"+12-345", false, {}, 0},
      {"12-+345", false, {}, 0},
      {"12 -345", false, {}, 0},
      {"2147483648-1", false, {}, 0},
      {"7-18446744073709551616", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProcessStamp(c.text, &read, &used), c.parses);
    EXPECT_EQ(read, c.stamp);
    EXPECT_EQ(used, c.used);
  }
}

}  // namespace
}  // namespace tmrk
