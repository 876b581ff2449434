// Sign runs with a PFX file, killed at random points: whatever a killed run
// left in the personal store, the next run or the store tool's list clears
// it, and the user's own entries stay as they were. TMRK_KILL_TRIALS sets
// the number of kills (200 unless set).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::TempDir;

int TrialCount() { return test::TrialsFromEnvironment("TMRK_KILL_TRIALS", 200); }

struct StoreFile {
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const StoreFile&) const = default;
};

std::map<std::string, StoreFile> Snapshot(const std::string& store) {
  std::map<std::string, StoreFile> files;
  for (const auto& item : std::filesystem::directory_iterator(store)) {
    const std::string path = item.path().string();
    files[item.path().filename().string()] = {test::ReadFile(path), test::FileMode(path)};
  }
  return files;
}

void PrintTo(const StoreFile& file, std::ostream* out) { *out << file.bytes.size() << " bytes, mode " << file.mode; }

TEST(KilledSign, LeavesNothingInTheStoreThatTheNextRunKeeps) {
  TempDir dir;
  Pki pki(dir);
  const Issued signer = pki.Leaf("Killed Signer");
  const std::string pfx = pki.WritePfx("signer.pfx", signer);
  const std::string passwordFile = dir.File("password");
  test::WriteFile(passwordFile, "secret\n");
  const std::string signerThumbprint = test::ThumbprintOf(signer.cert.get());
  pki.AddStoreEntry(pki.Leaf("User With Key"), true);
  pki.AddStoreEntry(pki.Leaf("User Without Key"), false);
  const std::map<std::string, StoreFile> users = Snapshot(pki.storeDir());
  ASSERT_EQ(users.size(), 3u);

  const auto signArguments = [&](const std::string& file) {
    return std::vector<std::string>{TMRK_TOOL_PATH, "-sign", "-cert", pfx, "-passfile", passwordFile,
                                    "-marker", "#", file};
  };
  const std::string target = dir.File("target.sh");
  // Content that takes a while to sign keeps the run's entry in the store
  // for a good part of the run, where most kills then land.
  const std::string content = "echo one\n" + std::string(32 << 20, '#') + "\n";
  const std::string other = dir.File("other.sh");
  // The quickest of a few whole runs, started as the killed ones are, says
  // how long a run takes, so that the kills spread over all of it.
  std::chrono::microseconds runTime = std::chrono::seconds(10);
  test::WriteFile(target, content);
  for (int run = 0; run < 5; ++run) {
    // A sign only appends after the content: cutting the file back restores it.
    std::filesystem::resize_file(target, content.size());
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = test::StartProgram(signArguments(target), pki.env());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started));
    ASSERT_EQ(Snapshot(pki.storeDir()), users);
  }

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(0, runTime.count());
  int finished = 0, leftCertificate = 0, leftMark = 0, leftTemporary = 0;
  const int trials = TrialCount();
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::filesystem::resize_file(target, content.size());
    const pid_t pid = test::StartProgram(signArguments(target), pki.env());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) ++finished;
    for (const auto& [name, file] : Snapshot(pki.storeDir())) {
      leftCertificate += name == signerThumbprint + ".der";
      leftMark += name.find(".run-") != std::string::npos;
      leftTemporary += name.starts_with(".tmp-");
    }
    // Every other time the store tool's list clears up, else the next sign.
    if (trial % 2 == 0) {
      ASSERT_EQ(test::RunProgram({TMRK_STORE_TOOL_PATH, "list"}, pki.env()).status, 0);
    } else {
      test::WriteFile(other, "echo two\n");
      ASSERT_EQ(test::RunProgram(signArguments(other), pki.env()).status, 0);
    }
    ASSERT_EQ(Snapshot(pki.storeDir()), users);
  }
  std::cout << trials << " kills within " << runTime.count() << " us, " << finished << " runs finished first; left before the clean-up: "
            << leftCertificate << " certificates, " << leftMark << " marks, " << leftTemporary
            << " temporary files; after it: none\n";
}

}  // namespace
}  // namespace tmrk
