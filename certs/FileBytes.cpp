/*
 * Reads small whole files and writes store files so that a name never shows partial content.
 * WriteFileAtomically names its temporary file with the writer's process stamp, and
 * IsTemporaryName parses that same form back, so the two must agree on the prefix and the
 * six-character mkstemp suffix. The private-directory and private-file readers check ownership and
 * mode bits on the open descriptor. Each failure sets the last error and returns false.
 */
#include "certs/FileBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/SignedFile.h"

namespace tmrk {
namespace {

constexpr uint32_t kAccessDeniedCode = 0x80070005u;  // E_ACCESSDENIED
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kTemporaryTemplate = "-XXXXXX";

// Compares with the effective uid, so a file made by root also passes.
bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

}  // namespace


// The stat comes first so that a directory reports EISDIR and any other non-regular file EINVAL;
// the size is checked against maxBytes before any memory is allocated.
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
    // Falls back to EACCES when Open left errno at zero, so the last error is never "success".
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
  // An empty file skips the read and yields an empty string.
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
  // mkstemp replaces the trailing six X's; the file sits in dir itself so that the rename stays on
  // one filesystem.
  std::string temporary = dir + "/" + std::string(kTemporaryPrefix) +
                          FormatProcessStamp(CurrentProcessStamp()) + std::string(kTemporaryTemplate);
  const int fd = mkstemp(temporary.data());  // created 0600, so never readable by others
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // Closes and unlinks the temporary file, so a failed write leaves nothing behind in dir.
  const auto fail = [&](int err) {
    close(fd);
    unlink(temporary.c_str());
    SetLastErrorFromErrno(err);
    return false;
  };
  // Applies the final mode before the file can appear under its name.
  if (fchmod(fd, mode) != 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as EIO, so the loop cannot spin forever.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (durable && fsync(fd) != 0) return fail(errno);
  // Handled apart from fail because fd is already closed here, and fail would close it a second
  // time.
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
  // A failed directory flush is ignored: the file is already in place under its name.
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

bool IsTemporaryName(std::string_view name, ProcessStamp* writer) {
  *writer = ProcessStamp();
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  size_t used = 0;
  // For ".tmp-<stamp>-ab12cd", the text after the stamp must be exactly seven characters starting
  // with '-'. The size test runs first, so name[used] is always in range.
  if (!ParseProcessStamp(name, writer, &used) || name.size() - used != kTemporaryTemplate.size() ||
      name[used] != '-') {
    *writer = ProcessStamp();
    return false;
  }
  return true;
}

bool ReadDirectoryNames(int dirFd, std::vector<std::string>* names) {
  names->clear();
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // fdopendir takes ownership of fd, so closedir releases it; fd is closed by hand only when
  // fdopendir failed.
  DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
  if (stream == nullptr) {
    SetLastErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // Resetting errno before each readdir is the only way to tell the end of the stream from a read
  // error.
  errno = 0;
  while (const dirent* item = readdir(stream)) {
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") names->emplace_back(name);
    errno = 0;
  }
  const int readError = errno;
  closedir(stream);
  if (readError != 0) {
    names->clear();
    SetLastErrorFromErrno(readError);
    return false;
  }
  return true;
}

bool MakePrivateDirectories(const std::string& dir) {
  // Only absolute paths are built.
  if (dir.empty() || dir[0] != '/') {
    SetLastErrorFromErrno(ENOENT);
    return false;
  }
  struct stat st;
  // Usually there already: one look instead of a refused mkdir per component.
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // For "/a/b" this creates "/a", then "/a/b". The test slash > pos skips the empty components
  // that "//" produces, and EEXIST is accepted so that existing parents keep their mode.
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
  // Catches a component that already existed as a non-directory.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastErrorFromErrno(ENOTDIR);
    return false;
  }
  return true;
}

bool OpenPrivateDirectory(const std::string& dir, int* fd) {
  *fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) {
    const int err = errno;
    // A link in the directory's place could lead anywhere another user chose.
    struct stat st;
    // O_NOFOLLOW refuses only a final-component link; lstat tells that case apart from a plain
    // open error.
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      SetLastErrorInfo(kAccessDeniedCode, "The personal store '" + dir + "' is a symbolic link");
    } else {
      SetLastErrorFromErrno(err);
    }
    return false;
  }
  struct stat st;
  // 022 rejects group or other write permission; reading by others is allowed for the directory.
  if (fstat(*fd, &st) != 0 || !OwnedByUserOrRoot(st) || (st.st_mode & 022) != 0) {
    close(*fd);
    *fd = -1;
    SetLastErrorInfo(kAccessDeniedCode,
                     "The personal store '" + dir + "' must be yours and writable by no one else");
    return false;
  }
  return true;
}

bool ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  // O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG check then refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      SetLastErrorInfo(kAccessDeniedCode, "The key file '" + path + "' is a symbolic link");
    } else {
      SetLastErrorFromErrno(err);
    }
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    SetLastErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || !OwnedByUserOrRoot(st) || (st.st_mode & 077) != 0) {
    SetLastErrorInfo(kAccessDeniedCode,
                     "The key file '" + path + "' must be yours and readable by no one else (mode 0600)");
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The file is too large");
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read that hits the end before st_size bytes, for example when the file shrank meanwhile,
      // fails with EIO.
      if (n <= 0) {
        SetLastErrorFromErrno(n < 0 ? errno : EIO);
        ok = false;
      } else {
        done += static_cast<size_t>(n);
      }
    }
    if (!ok) bytes->clear();
  }
  close(fd);
  return ok;
}

}  // namespace tmrk
