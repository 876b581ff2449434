#include <csignal>
#include <string>
#include <vector>

#include "app/StoreTool.h"

int main(int argc, char** argv) {
  // Output to a reader that went away fails quietly; the exit status stays.
  std::signal(SIGPIPE, SIG_IGN);
  return tmrk::RunStoreTool(std::vector<std::string>(argv, argv + argc));
}
