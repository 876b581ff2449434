// Sign and remove stopped at every step at which a kill could stop them,
// with the built tool: whatever state a killed run leaves, the next remove
// gives back the user's bytes exactly, and verify never calls a broken block
// valid. A preloaded library counts the steps: one page of a write or one
// truncation of the target (a kill tears a write only between pages).
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "tests/ToolTest.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::RunResult;
using test::WriteFile;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class TornStates : public test::ToolTest {
 protected:
  std::vector<std::string> Sign(const std::string& path, const std::string& comment) const {
    return comment.empty() ? SignArgs(path) : SignArgs(path, {"-comment", comment});
  }
};

TEST_F(TornStates, EveryStateAKillCanLeaveIsSettled) {
  const TextFileSigner signer;
  const std::string recordBegin = "\r\n;;; -----BEGIN-MOVED-BYTES-----\r\n";
  const std::string script = "#!/bin/sh\r\necho one\r\n";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> earlier;  // signed first, with this comment
    std::string kept;                    // added after the earlier block
    bool remove;                         // the run that is stopped: remove, else sign
    std::string comment;
  } cases[] = {
      {"sign an unsigned file", script, std::nullopt, "", false, ""},
      {"sign, begin line across a page", std::string(4096 - 12, 'a'), std::nullopt, "", false, ""},
      {"sign again, longer block", script, "", "", false, std::string(700, 'L')},
      {"sign again, shorter block", script, std::string(700, 'L'), "", false, ""},
      {"sign with kept bytes", script, "", "echo two\r\n", false, ""},
      {"sign with kept bytes larger than the block", script, "", std::string(9000, 'k'), false, ""},
      {"remove with kept bytes", script, "", "echo two\r\n", true, ""},
      {"remove a plain block", script, "", "", true, ""},
  };
  size_t states = 0, exact = 0, tornLines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("s.sh");
    WriteFile(path, c.content);
    if (c.earlier) {
      ASSERT_EQ(Run(Sign(path, *c.earlier)).status, 0);
    }
    WriteFile(path, ReadFile(path) + c.kept);
    const std::string before = ReadFile(path);
    const std::vector<std::string> op = c.remove ? std::vector<std::string>{"-remove", path} : Sign(path, c.comment);
    ASSERT_EQ(Run(op).status, 0);
    const std::string after = ReadFile(path);
    const std::string user = c.content + c.kept;
    for (int steps = 0;; ++steps) {
      SCOPED_TRACE(steps);
      WriteFile(path, before);
      const RunResult stopped = Run(op, test::FaultLibraryEnv(path, {"TMRK_FAULT_STEPS=" + std::to_string(steps)}));
      if (stopped.status != -1) {
        EXPECT_EQ(stopped.status, 0) << stopped.out;
        EXPECT_EQ(ReadFile(path), after);
        break;
      }
      ++states;
      const std::string left = ReadFile(path);
      ASSERT_TRUE(StartsWith(left, c.content)) << "content bytes changed";
      const RunResult verify = Run({"-verify", path});
      if (verify.out.find("has a valid digital signature") != std::string::npos) {
        EXPECT_TRUE(left == before || left == after) << "a block called valid that no run finished";
      }
      const RunResult remove = Run({"-remove", path});
      EXPECT_EQ(remove.status, 0) << remove.out;
      const std::string settled = ReadFile(path);
      ASSERT_TRUE(StartsWith(settled, user)) << "user bytes lost";
      const std::string rest = settled.substr(user.size());
      if (rest.empty()) {
        ++exact;
      } else {
        // A first line torn between two pages cannot be told from the
        // user's own text; it stays, and nothing is lost.
        EXPECT_TRUE(StartsWith(signer.beginLine, rest) || StartsWith(recordBegin, rest)) << rest;
        ++tornLines;
      }
    }
  }
  std::cout << "torn states: " << states << ", settled exactly: " << exact << ", torn first lines kept: " << tornLines
            << ", user bytes lost: 0\n";
}

}  // namespace
}  // namespace tmrk
