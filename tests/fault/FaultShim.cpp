// Preloaded into the tool by the fault tests: stops a run the way a kill
// would, at a chosen step of its changes to one file, and makes that file
// shrink under a chosen read. Everything else passes through untouched.
//
//   TMRK_FAULT_FILE         the file watched (others pass through)
//   TMRK_FAULT_STEPS        after this many steps the process kills itself
//                           with SIGKILL; a step is one page of a write (a
//                           kill tears a write only between pages) or one
//                           truncation
//   TMRK_FAULT_SHRINK_READ  "N:SIZE": before the Nth read of the file, cut it
//                           to SIZE bytes, as another program could
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr off_t kPage = 4096;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Watched(int fd) {
  const char* path = getenv("TMRK_FAULT_FILE");
  struct stat target;
  struct stat st;
  return path != nullptr && stat(path, &target) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

long stepsLeft = -2;  // -2: not read yet, -1: no limit

// Counts one step; kills the process when none is left.
void TakeStep() {
  if (stepsLeft == -2) {
    const char* steps = getenv("TMRK_FAULT_STEPS");
    stepsLeft = steps != nullptr ? atol(steps) : -1;
  }
  if (stepsLeft == -1) return;
  if (stepsLeft == 0) raise(SIGKILL);
  --stepsLeft;
}

long readsSeen = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (count == 0 || !Watched(fd)) return real(fd, data, count);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // One page at a time, each a step: the states a kill can leave.
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    const off_t offset = at + static_cast<off_t>(done);
    const size_t piece = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(count - done), kPage - offset % kPage));
    TakeStep();
    const ssize_t n = real(fd, bytes + done, piece);
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

extern "C" int ftruncate(int fd, off_t length) {
  static const auto real = Next<int (*)(int, off_t)>("ftruncate");
  if (Watched(fd)) TakeStep();
  return real(fd, length);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  const char* shrink = getenv("TMRK_FAULT_SHRINK_READ");
  if (shrink != nullptr && Watched(fd)) {
    long n = 0;
    long long size = 0;
    // By name, as another program would, whatever the tool opened it for.
    if (sscanf(shrink, "%ld:%lld", &n, &size) == 2 && ++readsSeen == n) {
      if (truncate(getenv("TMRK_FAULT_FILE"), static_cast<off_t>(size)) != 0) perror("TMRK_FAULT_SHRINK_READ");
    }
  }
  return real(fd, buffer, count);
}
