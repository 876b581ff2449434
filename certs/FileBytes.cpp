#include "certs/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "textsig/SignedFile.h"

namespace tmrk {

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastErrorFromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  SignedFile file;
  if (!file.Open(path, false, false)) {
    SetLastErrorFromErrno(errno != 0 ? errno : EACCES);
    return false;
  }
  const int64_t size = file.Size();
  if (size < 0) {
    SetLastErrorFromErrno(errno != 0 ? errno : EIO);
    return false;
  }
  if (static_cast<uint64_t>(size) > maxBytes) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The file is too large");
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  size_t read = 0;
  if (size > 0 && !file.ReadExact(bytes->data(), bytes->size(), &read)) {
    SetLastErrorFromErrno(errno != 0 ? errno : EIO);
    bytes->clear();
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& dir, const std::string& name, const std::string& bytes,
                         mode_t mode, Durability durability) {
  const bool durable = durability == Durability::durable;
  std::string temporary = dir + "/.tmp-XXXXXX";
  const int fd = mkstemp(temporary.data());  // created 0600, so never readable by others
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const auto fail = [&](int err) {
    close(fd);
    unlink(temporary.c_str());
    SetLastErrorFromErrno(err);
    return false;
  };
  if (fchmod(fd, mode) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (durable && fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  if (rename(temporary.c_str(), (dir + "/" + name).c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  if (!durable) return true;
  // The rename itself must survive a crash too.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

bool MakePrivateDirectories(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    SetLastErrorFromErrno(ENOENT);
    return false;
  }
  struct stat st;
  // Usually there already: one look instead of a refused mkdir per component.
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  size_t pos = 1;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string prefix = dir.substr(0, slash);
    if (slash > pos && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    pos = slash + 1;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastErrorFromErrno(ENOTDIR);
    return false;
  }
  return true;
}

}  // namespace tmrk
