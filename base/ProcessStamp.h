// Which process a file belongs to: its process id and start time, the 22nd
// field of /proc/<pid>/stat (clock ticks after boot). The start time tells a
// process from a later one that the system gave the same id, so a file of a
// run that died is not kept for a newcomer that happens to share its id.
// Nothing here prints or sets the last error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tmrk {

struct ProcessStamp {
  pid_t pid = 0;
  uint64_t startTime = 0;  // 0: unknown (no /proc to read it from)
  bool operator==(const ProcessStamp&) const = default;
};

// This process's stamp.
ProcessStamp CurrentProcessStamp();

// "<pid>-<start time>", both decimal: the form file names carry.
std::string FormatProcessStamp(const ProcessStamp& stamp);

// Reads that form from the front of text; *used receives its length. False
// when text does not start with one (pid 0, signs or overflow included).
[[nodiscard]] bool ParseProcessStamp(std::string_view text, ProcessStamp* stamp, size_t* used);

// Whether the stamped process still runs: a process with that id exists, is
// no zombie, and started at the stamped time. When that cannot be told (no
// /proc, or a process /proc hides), a process that exists counts as running:
// only a writer known to be gone loses its files.
bool IsProcessRunning(const ProcessStamp& stamp);

}  // namespace tmrk
