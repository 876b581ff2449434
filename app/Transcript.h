// What a command flow has to say, kept in order instead of printed at once,
// so that one evaluation of a file serves both the usual lines and the JSON
// report. An error keeps the last error of the moment it was said, which is
// what the console would have printed right then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/LastError.h"

namespace tmrk {

struct SaidMessage {
  int level = 0;
  std::string format;    // the reporter's format, "%ls" for the argument
  std::string argument;  // ignored by a format without "%ls"
  LastError error;       // level 2 only
};

class Transcript {
 public:
  void Say(int level, std::string_view format, std::string_view argument = {});
  // Through the console reporter, in order.
  void Print() const;
  // The first error said, or null: what a JSON report names as its error.
  const SaidMessage* FirstError() const;

 private:
  std::vector<SaidMessage> messages_;
};

}  // namespace tmrk
