// Sign and remove stopped at every step at which a kill could stop them,
// with the built tool: whatever state a killed run leaves, the next remove
// gives back the user's bytes exactly, and verify never calls a broken block
// valid. A preloaded library counts the steps: one page of a write or one
// truncation of the target (a kill tears a write only between pages).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "tests/TestPki.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::Pki;
using test::ReadFile;
using test::RunResult;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

// The preload for the tool; a sanitizer build would refuse a library loaded
// ahead of its own runtime.
std::vector<std::string> FaultEnv(const std::string& file, const std::string& steps) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" TMRK_FAULT_SHIM_PATH, "TMRK_FAULT_FILE=" + file, "TMRK_FAULT_STEPS=" + steps,
          "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class TornStates : public ::testing::Test {
 protected:
  TornStates() : pki_(dir_), leaf_(pki_.Leaf("Script Signer")), pfx_(pki_.WritePfx("signer.pfx", leaf_, "secret")) {}

  RunResult Run(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = pki_.env();
    env.insert(env.end(), extra.begin(), extra.end());
    return RunTool(args, env);
  }
  std::vector<std::string> Sign(const std::string& path, const std::string& comment = "") {
    std::vector<std::string> args = {"-sign", "-cert", pfx_, "-pass", "secret", path};
    if (!comment.empty()) args.insert(args.end() - 1, {"-comment", comment});
    return args;
  }

  TempDir dir_;
  Pki pki_;
  test::Issued leaf_;
  std::string pfx_;
};

TEST_F(TornStates, EveryStateAKillCanLeaveIsSettled) {
  const TextFileSigner signer;
  const std::string recordBegin = "\r\n;;; -----BEGIN-MOVED-BYTES-----\r\n";
  const std::string script = "#!/bin/sh\r\necho one\r\n";
  struct Case {
    const char* name;
    std::string content;
    std::string earlierComment;  // sign first with this; empty: leave unsigned
    std::string kept;            // added after the earlier block
    bool remove;                 // the run that is stopped: remove, else sign
    std::string comment;
  } cases[] = {
      {"sign an unsigned file", script, "", "", false, ""},
      {"sign, begin line across a page", std::string(4096 - 12, 'a'), "", "", false, ""},
      {"sign again, longer block", script, "", "", false, std::string(700, 'L')},
      {"sign again, shorter block", script, std::string(700, 'L'), "", false, ""},
      {"sign with kept bytes", script, "first", "echo two\r\n", false, ""},
      {"sign with kept bytes larger than the block", script, "first", std::string(9000, 'k'), false, ""},
      {"remove with kept bytes", script, "first", "echo two\r\n", true, ""},
      {"remove a plain block", script, "first", "", true, ""},
  };
  size_t states = 0, exact = 0, tornLines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("s.sh");
    WriteFile(path, c.content);
    if (!c.earlierComment.empty() || !c.kept.empty()) {
      ASSERT_EQ(Run(Sign(path, c.earlierComment == "first" ? "" : c.earlierComment)).status, 0);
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
      const RunResult stopped = Run(op, FaultEnv(path, std::to_string(steps)));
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
