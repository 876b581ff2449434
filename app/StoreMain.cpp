#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/StoreTool.h"
#include "base/ProcessSecrets.h"
#include "crypto/OpenSsl.h"

int main(int argc, char** argv) {
  // Output to a reader that went away fails quietly; the exit status stays.
  std::signal(SIGPIPE, SIG_IGN);
  // Passwords are typed or read and keys decoded here: no core dump may
  // carry them.
  tmrk::KeepSecretsOutOfCoreDumps();
  const int status = tmrk::RunStoreTool(std::vector<std::string>(argv, argv + argc));
  // A certificate read from a token loaded its module; see FinishOpenSsl.
  std::fflush(nullptr);
  tmrk::FinishOpenSsl();
  return status;
}
