#include "certs/PasswordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Utf.h"
#include "base/WipeOnExit.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

// Reads fd to its end into bytes, sized up front so that no reallocation
// leaves an unwiped copy of the password behind. One byte more than the limit
// is asked for, to tell a full file from a larger one without reading on.
bool ReadToEnd(int fd, std::string* bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastErrorFromErrno(EISDIR);
    return false;
  }
  bytes->resize(kMaxPasswordFileSize + 1);
  size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxPasswordFileSize) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The password file is larger than 64 KiB");
    return false;
  }
  bytes->resize(got);
  return true;
}

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password) {
  WipeOnExit::Wipe(password);
  std::string bytes;
  WipeOnExit wipe(&bytes);
  if (path == "-") {
    if (!ReadToEnd(STDIN_FILENO, &bytes)) return false;
  } else {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    const bool read = ReadToEnd(fd, &bytes);
    close(fd);
    if (!read) return false;
  }
  size_t end = bytes.find('\n');
  if (end == std::string::npos) end = bytes.size();
  if (end > 0 && bytes[end - 1] == '\r') --end;
  const std::string_view line(bytes.data(), end);
  if (!IsValidUtf8(line)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The password file is not valid UTF-8 text");
    return false;
  }
  password->assign(line);
  return true;
}

}  // namespace tmrk
