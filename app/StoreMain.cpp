#include <csignal>
#include <string>
#include <vector>

#include "app/StoreTool.h"
#include "base/ProcessSecrets.h"

int main(int argc, char** argv) {
  // Output to a reader that went away fails quietly; the exit status stays.
  std::signal(SIGPIPE, SIG_IGN);
  // Passwords are typed or read and keys decoded here: no core dump may
  // carry them.
  tmrk::KeepSecretsOutOfCoreDumps();
  return tmrk::RunStoreTool(std::vector<std::string>(argv, argv + argc));
}
