// What the fuzz targets share: a file in memory for the readers that take a
// path, and a check that stops the run loudly when a reader breaks its own
// promise (the build has NDEBUG, so assert would not do).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tmrk::fuzz {

// One memfd, refilled for every input; path() names it for open().
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("tmrk-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void Fill(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Trusts only the fixture root (tests/data/pe/ca.pem), so that the chains
// and timestamps of the seeds verify and mutations reach past them.
inline void TrustFixtureRoot() {
  setenv("SSL_CERT_FILE", TMRK_FUZZ_TRUSTED_ROOTS, 1);
  setenv("SSL_CERT_DIR", "/nonexistent", 1);
}

inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

}  // namespace tmrk::fuzz
