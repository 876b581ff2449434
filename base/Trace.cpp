#include "base/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "base/ResultCodes.h"

namespace tmrk {
namespace {

TraceSink& InstalledSink() {
  static TraceSink sink;
  return sink;
}

void WriteToEnvironmentTarget(const std::string& line) {
  const char* target = std::getenv("TMRKSIGN_TRACE");
  if (target == nullptr || *target == '\0') return;
  if (std::strcmp(target, "stderr") == 0) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (FILE* f = std::fopen(target, "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

std::string FormatTraceLine(uint32_t code, const char* message) {
  const LastError& last = GetLastErrorInfo();
  if (code == 0) code = last.code;
  char head[32];
  std::snprintf(head, sizeof head, "Error: [%#010X] ", code);
  std::string line = head;
  if (message != nullptr) {
    line += message;
  } else if (code == last.code && !last.text.empty()) {
    line += last.text;
  } else if (*ResultCodeText(code) != '\0') {
    line += ResultCodeText(code);
  } else {
    line += "unknown error message";
  }
  line += "\n";
  return line;
}

void TraceError(uint32_t code, const char* message) {
  const std::string line = FormatTraceLine(code, message);
  if (InstalledSink()) {
    InstalledSink()(line);
  } else {
    WriteToEnvironmentTarget(line);
  }
}

void TraceErrno(int err, const std::string& context) {
  SetLastErrorFromErrno(err);
  TraceError(static_cast<uint32_t>(err), context + ": " + std::strerror(err));
}

void SetTraceSink(TraceSink sink) { InstalledSink() = std::move(sink); }

}  // namespace tmrk
