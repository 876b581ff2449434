/*
 * Builds command lines and environments for tests that run the built tool. The fixture makes a
 * test PKI in its temporary directory, issues one leaf and writes it to a PFX whose password
 * SignArgs passes. Run and Start add the PKI's environment; FaultLibraryEnv returns entries that
 * callers hand to Run as extra.
 */
#include "tests/ToolTest.h"

#include <cstdlib>

namespace tmrk::test {

// Members initialize in declaration order, so pki_ sees a built dir_ and pfx_ a built leaf_.
ToolTest::ToolTest() : pki_(dir_), leaf_(pki_.Leaf("Script Signer")), pfx_(pki_.WritePfx("signer.pfx", leaf_, "secret")) {}

// For example, path "a.sh" with options {"-comment", "x"} gives -sign -cert <pfx> -pass <password>
// -comment x a.sh.
std::vector<std::string> ToolTest::SignArgs(const std::string& path, const std::vector<std::string>& options) const {
  std::vector<std::string> args = {"-sign", "-cert", pfx_, "-pass", "secret"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  return args;
}

RunResult ToolTest::Run(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                        const std::vector<std::string>& wrapper) const {
  std::vector<std::string> argv = wrapper;
  argv.push_back(TMRK_TOOL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = pki_.env();
  env.insert(env.end(), extra.begin(), extra.end());
  return RunProgram(argv, env);
}

// Unlike Run, no extra entries or wrapper.
pid_t ToolTest::Start(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {TMRK_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(argv, pki_.env());
}

std::vector<std::string> FaultLibraryEnv(const std::string& file, const std::vector<std::string>& settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Existing sanitizer options are kept and the check is appended; with none set the value becomes
  // ":verify_asan_link_order=0".
  std::vector<std::string> env = {"LD_PRELOAD=" TMRK_FAULT_SHIM_PATH, "TMRK_FAULT_FILE=" + file,
                                  "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                      ":verify_asan_link_order=0"};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

}  // namespace tmrk::test
