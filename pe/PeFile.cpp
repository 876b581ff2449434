#include "pe/PeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/LastError.h"

namespace tmrk {

PeFile::~PeFile() {
  if (fd_ >= 0) close(fd_);
}

bool PeFile::Open(const std::string& path) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    size_ = 0;
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer: the fstat below
  // must get the chance to refuse it. Reads of a regular file ignore the flag.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (err != 0) {
    SetLastErrorFromErrno(err);
    close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool PeFile::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  if (fd_ < 0 || offset > size_ || count > size_ - offset) return false;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) SetLastErrorFromErrno(errno);
      return false;  // a file that shrank under us ends the read
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PeFile::ReadAt(uint64_t offset, size_t count, std::string* out) const {
  out->clear();
  if (fd_ < 0 || offset > size_ || count > size_ - offset) return false;
  std::string bytes(count, '\0');
  if (!ReadAt(offset, bytes.data(), count)) return false;
  *out = std::move(bytes);
  return true;
}

bool PeFile::ReadRange(uint64_t offset, uint64_t count, const ChunkSink& sink) const {
  if (fd_ < 0 || offset > size_ || count > size_ - offset) return false;
  const std::unique_ptr<char[]> buffer(new char[kChunkSize]);
  while (count > 0) {
    const size_t n = count < kChunkSize ? static_cast<size_t>(count) : kChunkSize;
    if (!ReadAt(offset, buffer.get(), n)) return false;
    if (!sink(std::string_view(buffer.get(), n))) return false;
    offset += n;
    count -= n;
  }
  return true;
}

bool IsExecutableImage(const std::string& path) {
  PeFile file;
  if (!file.Open(path)) return false;
  unsigned char mark[2] = {0, 0};
  return file.ReadAt(0, mark, sizeof mark) && mark[0] == 0x4D && mark[1] == 0x5A;
}

}  // namespace tmrk
