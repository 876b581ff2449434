#include <csignal>
#include <string>
#include <vector>

#include "app/Commands.h"

int main(int argc, char** argv) {
  // A file-size limit must fail the write, so the block writer can put the
  // file back, instead of killing the process half-way through.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader that stops early makes the console output fail, which the
  // reporter shrugs off; it must not end the run with a signal instead of
  // its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  return tmrk::RunTool(std::vector<std::string>(argv, argv + argc));
}
