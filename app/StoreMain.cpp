#include <string>
#include <vector>

#include "app/StoreTool.h"

int main(int argc, char** argv) {
  return tmrk::RunStoreTool(std::vector<std::string>(argv, argv + argc));
}
