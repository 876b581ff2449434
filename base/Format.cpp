#include "base/Format.h"

namespace tmrk {

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out.push_back(format[i]);
    } else if (format[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else if (format.substr(i + 1, 2) == "ls") {
      if (next != args.end()) out.append(*next++);
      i += 2;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace tmrk
