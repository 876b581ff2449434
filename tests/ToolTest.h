// A test that runs the built tool on files of its own: a temporary directory
// with a test PKI and a signing PFX, the tool's environment pointed there,
// and the library the fault tests preload to stop or disturb a run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/TestPki.h"

namespace tmrk::test {

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();

  // -sign with the PFX, the options, then the file (no program name).
  std::vector<std::string> SignArgs(const std::string& path, const std::vector<std::string>& options = {}) const;
  // The tool with args, in the test's environment plus extra entries;
  // wrapper runs first with the tool's path and args after its own.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                const std::vector<std::string>& wrapper = {}) const;
  // Starts the tool without waiting; its output goes nowhere.
  pid_t Start(const std::vector<std::string>& args) const;

  TempDir dir_;
  Pki pki_;
  Issued leaf_;
  std::string pfx_;
};

// Entries that preload the fault library into the tool, watching file, with
// its settings ("TMRK_FAULT_STEPS=3", ...). A sanitizer build would refuse a
// library loaded ahead of its own runtime, so that check is turned off.
std::vector<std::string> FaultLibraryEnv(const std::string& file, const std::vector<std::string>& settings);

}  // namespace tmrk::test
