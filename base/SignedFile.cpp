#include "base/SignedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"

namespace tmrk {
namespace {

constexpr mode_t kWriteBits = 0222;
constexpr mode_t kModeBits = 07777;

// O_NONBLOCK keeps the open of a named pipe from waiting for a writer; reads
// and writes block again as usual.
int OpenDescriptor(const std::string& path, int access) {
  const int fd = open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void CloseKeepingErrno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

}  // namespace

SignedFile::~SignedFile() { Close(); }

bool ReopenSameFile(int opened, const std::string& path, int* reopened) {
  *reopened = -1;
  struct stat first;
  struct stat second;
  const int fd = OpenDescriptor(path, O_RDWR);
  if (fd < 0) return false;
  if (fstat(opened, &first) != 0 || fstat(fd, &second) != 0) {
    CloseKeepingErrno(fd);
    return false;
  }
  if (first.st_dev != second.st_dev || first.st_ino != second.st_ino) {
    close(fd);
    SetLastErrorInfo(ESTALE, "The path no longer names the file that was opened");
    errno = ESTALE;
    return false;
  }
  *reopened = fd;
  return true;
}

// Waits up to `wait` for the lock, trying again every few milliseconds.
bool SignedFile::Lock(bool exclusive, std::chrono::milliseconds wait) {
  const int lockFd = lockFd_ >= 0 ? lockFd_ : fd_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (flock(lockFd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      if (err == EWOULDBLOCK && wait.count() > 0) {
        char text[96];
        std::snprintf(text, sizeof text, "The file stayed locked by another program for %g seconds",
                      static_cast<double>(wait.count()) / 1000.0);
        SetLastErrorInfo(static_cast<uint32_t>(err), text);
      } else {
        SetLastErrorFromErrno(err);
      }
      errno = err;
      return false;
    }
    std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now())));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Under the lock: a file without write bits is refused, or under force made
// writable for the owner through the descriptor. A descriptor opened for
// reading only (the mode kept an update open out) is opened again for update
// by path, which must still name the same file.
bool SignedFile::LiftReadOnly(const std::string& path, bool force) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const bool readOnly = (st.st_mode & kWriteBits) == 0;
  if (!readOnly && lockFd_ < 0) return true;
  if (!force) {
    SetLastErrorFromErrno(EACCES);
    return false;
  }
  const mode_t saved = st.st_mode & kModeBits;
  if (readOnly && fchmod(fd_, saved | S_IWUSR) != 0) {
    TraceErrno(errno, "cannot make " + path + " writable");
    return false;
  }
  lifted_ = readOnly;
  savedPermissions_ = saved;
  if (lockFd_ < 0) return true;
  int update = -1;
  if (!ReopenSameFile(lockFd_, path, &update)) {
    const LastError failure = GetLastErrorInfo();
    TraceError(0, "cannot open " + path + " again for update");
    // The file must not stay writable because of us.
    if (lifted_ && fchmod(lockFd_, saved) != 0) TraceErrno(errno, "cannot restore the mode of " + path);
    lifted_ = false;
    SetLastErrorInfo(failure.code, failure.text);
    return false;
  }
  fd_ = update;
  return true;
}

bool SignedFile::Open(const std::string& path, bool forUpdate, bool force,
                      std::chrono::milliseconds lockWait) {
  if (IsOpen()) Close();
  errno = 0;
  fd_ = OpenDescriptor(path, forUpdate ? O_RDWR : O_RDONLY);
  if (fd_ < 0 && forUpdate && force && errno == EACCES) {
    // A read-only file that only its mode keeps from an update open: opened
    // for reading, locked, and lifted through that descriptor below.
    fd_ = OpenDescriptor(path, O_RDONLY);
    lockFd_ = fd_;
  }
  if (fd_ < 0) {
    SetLastErrorFromErrno(errno);
  } else if (Lock(forUpdate, lockWait) && (!forUpdate || LiftReadOnly(path, force))) {
    return true;
  } else {
    if (lockFd_ >= 0 && lockFd_ != fd_) close(lockFd_);
    close(fd_);
    fd_ = lockFd_ = -1;
  }
  // Whatever kept the update out, the trace names it as a read-only file.
  if (forUpdate && !force) TraceError(ERROR_FILE_READ_ONLY_CODE, "the file cannot be opened for update: " + path);
  return false;
}

bool SignedFile::Close() {
  if (!IsOpen()) return false;
  bool restored = true;
  if (lifted_) {
    // Still under the lock: a run waiting for it must find the file's own mode.
    if (fchmod(fd_, savedPermissions_) != 0) {
      TraceErrno(errno, "cannot restore the mode of the file");
      restored = false;
    }
    lifted_ = false;
    savedPermissions_ = 0;
  }
  close(fd_);
  if (lockFd_ >= 0 && lockFd_ != fd_) close(lockFd_);
  fd_ = lockFd_ = -1;
  return restored;
}

int64_t SignedFile::Size() const {
  struct stat st;
  if (!IsOpen() || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SignedFile::ReadChunks(const ChunkSink& sink) {
  if (remaining_ == 0) {
    TraceError(E_UNEXPECTED_CODE);
    return false;
  }
  if (!IsOpen()) {
    TraceError(E_HANDLE_CODE);
    return false;
  }
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(remaining_, kReadBlockSize));
  const std::unique_ptr<char[]> block(new (std::nothrow) char[capacity]);
  if (!block) {
    TraceErrno(ENOMEM, "no memory for a read block");
    return false;
  }
  while (remaining_ > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, capacity));
    size_t got = 0;
    const bool full = ReadExact(block.get(), want, &got);
    remaining_ -= got;
    // A short block hands on what chunk-by-chunk reads would have: its whole chunks.
    const size_t deliverable = full ? got : got - got % kChunkSize;
    for (size_t at = 0; at < deliverable; at += kChunkSize) {
      const size_t size = std::min(kChunkSize, deliverable - at);
      if (!sink(std::string_view(block.get() + at, size))) {
        const size_t unread = got - (at + size);
        remaining_ += unread;
        (void)Seek(-static_cast<int64_t>(unread), Origin::current);
        return false;
      }
    }
    if (!full) return false;
  }
  return true;
}

bool SignedFile::ReadChunks(std::vector<std::string>* chunks) {
  return ReadChunks([chunks](std::string_view chunk) {
    chunks->emplace_back(chunk);
    return true;
  });
}

bool SignedFile::ReadExact(void* buffer, size_t count, size_t* read) {
  *read = 0;
  if (!IsOpen()) return false;
  char* out = static_cast<char*>(buffer);
  while (*read < count) {
    const ssize_t n = ::read(fd_, out + *read, count - *read);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetLastErrorFromErrno(errno);
    // Only a file cut while the run reads it ends sooner than its size said.
    if (n == 0) SetLastErrorInfo(ENODATA, "The file ended sooner than its size said; another program cut it");
    if (n <= 0) return false;
    *read += static_cast<size_t>(n);
  }
  return true;
}

bool SignedFile::WriteExact(const void* data, size_t count, size_t* written) {
  *written = 0;
  if (!IsOpen()) return false;
  const char* in = static_cast<const char*>(data);
  while (*written < count) {
    const ssize_t n = ::write(fd_, in + *written, count - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetLastErrorFromErrno(errno);
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool SignedFile::Seek(int64_t offset, Origin origin) {
  if (!IsOpen()) return false;
  const int whence = origin == Origin::start ? SEEK_SET : origin == Origin::current ? SEEK_CUR : SEEK_END;
  if (lseek(fd_, static_cast<off_t>(offset), whence) < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool SignedFile::Position(int64_t* position) const {
  *position = -1;
  if (!IsOpen()) return false;
  const off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return false;
  *position = static_cast<int64_t>(pos);
  return true;
}

bool SignedFile::Sync() {
  if (!IsOpen()) return false;
  if (fdatasync(fd_) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool SignedFile::MayGrowTo(int64_t size) const {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  if (size <= 0 || static_cast<uint64_t>(size) <= static_cast<uint64_t>(limit.rlim_cur)) return true;
  SetLastErrorFromErrno(EFBIG);
  return false;
}

bool SignedFile::TruncateHere() {
  int64_t pos;
  if (!Position(&pos)) return false;
  if (ftruncate(fd_, static_cast<off_t>(pos)) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace tmrk
