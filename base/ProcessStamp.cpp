#include "base/ProcessStamp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tmrk {
namespace {

struct ProcessStatus {
  char state = 0;
  uint64_t startTime = 0;
};

// Decimal digits filling all of text, without overflow.
template <typename T>
bool ParseDecimal(std::string_view text, T* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// The state (field 3) and start time (field 22) from /proc/<pid>/stat. The
// command name before them may hold spaces and parentheses, so the fields are
// counted from the last ')'; the name is at most 15 bytes, so the line up to
// field 22 always fits the buffer.
bool ReadProcessStatus(pid_t pid, ProcessStatus* status) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  std::string_view text(buffer, size);
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string_view::npos) return false;
  text.remove_prefix(nameEnd + 1);
  for (int field = 3; field <= 22; ++field) {
    if (text.empty() || text[0] != ' ') return false;
    text.remove_prefix(1);
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, end);
    if (field == 3) {
      if (value.size() != 1) return false;
      status->state = value[0];
    } else if (field == 22 && !ParseDecimal(value, &status->startTime)) {
      return false;
    }
    text.remove_prefix(end);
  }
  return true;
}

}  // namespace

ProcessStamp CurrentProcessStamp() {
  ProcessStamp stamp;
  stamp.pid = getpid();
  ProcessStatus status;
  if (ReadProcessStatus(stamp.pid, &status)) stamp.startTime = status.startTime;
  return stamp;
}

std::string FormatProcessStamp(const ProcessStamp& stamp) {
  return std::to_string(stamp.pid) + "-" + std::to_string(stamp.startTime);
}

bool ParseProcessStamp(std::string_view text, ProcessStamp* stamp, size_t* used) {
  *stamp = ProcessStamp();
  *used = 0;
  const auto digitsEnd = [&text](size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
  };
  const size_t pidEnd = digitsEnd(0);
  if (pidEnd >= text.size() || text[pidEnd] != '-') return false;
  const size_t startEnd = digitsEnd(pidEnd + 1);
  int pid = 0;
  uint64_t startTime = 0;
  if (!ParseDecimal(text.substr(0, pidEnd), &pid) || pid <= 0 ||
      !ParseDecimal(text.substr(pidEnd + 1, startEnd - pidEnd - 1), &startTime)) {
    return false;
  }
  stamp->pid = static_cast<pid_t>(pid);
  stamp->startTime = startTime;
  *used = startEnd;
  return true;
}

bool IsProcessRunning(const ProcessStamp& stamp) {
  if (stamp.pid <= 0) return false;
  ProcessStatus status;
  if (ReadProcessStatus(stamp.pid, &status)) {
    // A zombie runs no more code; it only waits for its parent.
    if (status.state == 'Z' || status.state == 'X') return false;
    return stamp.startTime == 0 || status.startTime == stamp.startTime;
  }
  // No /proc, or one that hides the process: only the process table knows.
  return !(kill(stamp.pid, 0) != 0 && errno == ESRCH);
}

}  // namespace tmrk
