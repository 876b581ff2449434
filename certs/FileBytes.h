// Whole-file reads of the small files the certificate code handles (PFX,
// certificates, key files, password files) and the atomic write of store
// files. Failures set the last error (errno, or E_INVALIDARG for a file over
// the limit) and write no trace: the callers decide what a failure means.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ProcessStamp.h"

namespace tmrk {

// Far above any certificate, key or PFX file; a larger file is refused
// before it is read rather than held in memory.
inline constexpr size_t kMaxCredentialFileSize = 16 * 1024 * 1024;

[[nodiscard]] bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* bytes);

enum class Durability {
  // Flushed to disk before and after the rename, so the file outlives a
  // crash: what the user keeps (an imported key and its certificate).
  durable,
  // Not flushed: a file that only this run needs and removes again, whose
  // loss in a crash loses nothing. Flushing costs milliseconds on a busy disk.
  runOnly,
};

// Writes bytes to a temporary file in dir with the given mode and renames it
// to dir/name, so the name shows either the old or the new content, never a
// part. The temporary file is named .tmp-<pid>-<start time>-XXXXXX after the
// writing process, so that what a killed writer left can be told from a file
// still being written (IsTemporaryName).
[[nodiscard]] bool WriteFileAtomically(const std::string& dir, const std::string& name,
                                       const std::string& bytes, mode_t mode,
                                       Durability durability);

// Whether name is one of those temporary files; *writer receives the process
// that made it. Names of other forms (older ones included) are not.
[[nodiscard]] bool IsTemporaryName(std::string_view name, ProcessStamp* writer);

// The names in the directory open as dirFd, "." and ".." left out. Read
// through a descriptor of its own, so dirFd's read position stays. False
// (last error errno) when the directory cannot be read.
[[nodiscard]] bool ReadDirectoryNames(int dirFd, std::vector<std::string>* names);

// Creates dir and its missing parents with mode 0700; existing ones are left
// as they are.
[[nodiscard]] bool MakePrivateDirectories(const std::string& dir);

// Opens a directory that holds the user's keys, as ssh treats its own: it
// must be a directory (no symbolic link in its place), owned by the user or
// root, and writable by no one else. *fd receives the open descriptor. False
// (last error naming the path; ENOENT kept when it does not exist) otherwise.
[[nodiscard]] bool OpenPrivateDirectory(const std::string& dir, int* fd);

// Reads a file that holds a secret: a regular file (no symbolic link),
// owned by the user or root, that group and others can neither read nor
// write. False (last error naming the path) otherwise.
[[nodiscard]] bool ReadPrivateFile(const std::string& path, size_t maxBytes, std::string* bytes);

}  // namespace tmrk
