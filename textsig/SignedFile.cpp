/*
 * Wraps one POSIX descriptor for reading and changing a target file. Open first tries a plain
 * open; for an update under force it can add the owner write bit, reopen, and record the path and
 * old mode so that Close puts that mode back. ReadChunks uses remaining_, which the caller sets
 * with SetRemaining beforehand, and counts it down as bytes are read. The other calls loop over
 * ReadExact or WriteExact, or go straight to lseek or ftruncate.
 */
#include "textsig/SignedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"

namespace tmrk {
namespace {

// Any write bit for owner, group or others; a mode with none counts as read-only, even for root.
constexpr mode_t kWriteBits = 0222;
// Includes the setuid, setgid and sticky bits, so that Close restores them as well as the
// permissions.
constexpr mode_t kModeBits = 07777;

}  // namespace

SignedFile::~SignedFile() { Close(); }

// One attempt: open, refuse a read-only file for update (root could write it),
// and take the lock that keeps writers apart. errno tells why it failed.
bool SignedFile::OpenOnce(const std::string& path, bool forUpdate) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer;
  // reads and writes block again as usual.
  const int fd = open(path.c_str(), (forUpdate ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  int err = 0;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
  } else if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (forUpdate && (st.st_mode & kWriteBits) == 0) {
    err = EACCES;
  } else if (flock(fd, (forUpdate ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    err = errno;
  }
  // errno is saved first and set again after close, because close may overwrite it.
  if (err != 0) {
    close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  return true;
}

bool SignedFile::Open(const std::string& path, bool forUpdate, bool force) {
  // Closing first also gives back any mode that a forced open lifted on the earlier file.
  if (IsOpen()) Close();
  errno = 0;
  if (OpenOnce(path, forUpdate)) return true;
  SetLastErrorFromErrno(errno);
  // A read open never retries, even under force.
  if (!forUpdate) return false;
  if (!force) {
    TraceError(ERROR_FILE_READ_ONLY_CODE, "the file cannot be opened for update: " + path);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    TraceErrno(errno, "cannot read the mode of " + path);
    return false;
  }
  const mode_t saved = st.st_mode & kModeBits;
  // Only the owner write bit is added: for example, 0444 becomes 0644, and 0444 is saved.
  if (chmod(path.c_str(), saved | S_IWUSR) != 0) {
    TraceErrno(errno, "cannot make " + path + " writable");
    return false;
  }
  if (!OpenOnce(path, forUpdate)) {
    // errno is kept before chmod, which may overwrite it, so the caller sees the open's reason.
    const int err = errno;
    // The file must not stay writable because of us.
    if (chmod(path.c_str(), saved) != 0) TraceErrno(errno, "cannot restore the mode of " + path);
    SetLastErrorFromErrno(err);
    return false;
  }
  liftedPath_ = path;
  savedPermissions_ = saved;
  return true;
}

bool SignedFile::Close() {
  if (!IsOpen()) return false;
  close(fd_);
  fd_ = -1;
  if (liftedPath_.empty()) return true;
  // A moved-from string is left unspecified, so it is cleared explicitly; after that, a later
  // Close or Open finds no lift to undo.
  const std::string path = std::move(liftedPath_);
  liftedPath_.clear();
  const mode_t saved = savedPermissions_;
  savedPermissions_ = 0;
  if (chmod(path.c_str(), saved) != 0) {
    TraceErrno(errno, "cannot restore the mode of " + path);
    return false;
  }
  return true;
}

int64_t SignedFile::Size() const {
  struct stat st;
  if (!IsOpen() || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SignedFile::ReadChunks(const ChunkSink& sink) {
  // With nothing announced the read fails, so SetRemaining must come first.
  if (remaining_ == 0) {
    TraceError(E_UNEXPECTED_CODE);
    return false;
  }
  if (!IsOpen()) {
    TraceError(E_HANDLE_CODE);
    return false;
  }
  // The buffer is the smaller of the remaining count and 256 KiB: with 10000 remaining it holds
  // 10000 bytes.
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
        // Bytes read past the refused chunk go back into remaining_, and the seek moves back over
        // them. For example, got 262144 with a stop at offset 0 returns 258048.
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
    // A read of zero is end of file and fails with *read holding the bytes already got.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetLastErrorFromErrno(errno);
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

// ftruncate leaves the position where it is, which is now the end of the file.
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
