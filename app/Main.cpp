#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/Options.h"
#include "base/ProcessSecrets.h"
#include "base/WipeOnExit.h"
#include "crypto/OpenSsl.h"

int main(int argc, char** argv) {
  // A file-size limit must fail the write, so the block writer can put the
  // file back, instead of killing the process half-way through.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader that stops early makes the console output fail, which the
  // reporter shrugs off; it must not end the run with a signal instead of
  // its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  // Passwords and keys are read into this process: no core dump may carry
  // them, and the -pass value leaves the visible command line.
  tmrk::KeepSecretsOutOfCoreDumps();
  std::vector<std::string> args(argv, argv + argc);
  tmrk::HidePasswordArguments(argc, argv);
  const int status = tmrk::RunTool(args);
  for (std::string& arg : args) tmrk::WipeOnExit::Wipe(&arg);
  // A token's module must be finalized while it is still whole, after the
  // output is out; see FinishOpenSsl.
  std::fflush(nullptr);
  tmrk::FinishOpenSsl();
  return status;
}
