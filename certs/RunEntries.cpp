/*
 * Tracks, by empty mark files beside store entries, which personal-store certificates a signing
 * run installed, and clears what runs that are gone left behind. ReadRunFiles sorts a directory's
 * names into marks, grouped by thumbprint, and temporary files, each with its owner's
 * ProcessStamp. RemoveLeftovers checks those owners with IsProcessRunning to decide what to
 * unlink. MarkRunEntry and UnmarkRunEntry create and remove the mark named after the current
 * process; ClaimStoreEntry removes every mark of one thumbprint.
 */
#include "certs/RunEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "base/LastError.h"
#include "base/ProcessStamp.h"
#include "base/Trace.h"
#include "certs/FileBytes.h"
#include "certs/PersonalStore.h"

namespace tmrk {
namespace {

constexpr std::string_view kMarkInfix = ".run-";

struct RunFile {
  std::string name;
  ProcessStamp owner;
};

struct RunFiles {
  // One thumbprint can carry several marks, one for each run that installed the same certificate.
  std::map<std::string, std::vector<RunFile>> marks;  // by thumbprint
  std::vector<RunFile> temporaries;
};

std::string MarkName(const std::string& thumbprint, const ProcessStamp& owner) {
  return thumbprint + std::string(kMarkInfix) + FormatProcessStamp(owner);
}

// <thumbprint>.run-<pid>-<start time>: *thumbprint and *owner receive its parts.
bool IsMarkName(std::string_view name, std::string* thumbprint, ProcessStamp* owner) {
  const size_t infix = name.find(kMarkInfix);
  if (infix == std::string_view::npos || !IsThumbprint(name.substr(0, infix))) return false;
  const std::string_view stamp = name.substr(infix + kMarkInfix.size());
  size_t used = 0;
  // The stamp must be read to its end, so a name with anything after the stamp is no mark.
  if (!ParseProcessStamp(stamp, owner, &used) || used != stamp.size()) return false;
  thumbprint->assign(name.substr(0, infix));
  return true;
}

// The marks and temporary files in the directory open as dirFd.
bool ReadRunFiles(int dirFd, RunFiles* files) {
  std::vector<std::string> names;
  if (!ReadDirectoryNames(dirFd, &names)) return false;
  for (std::string& name : names) {
    RunFile file;
    std::string thumbprint;
    if (IsMarkName(name, &thumbprint, &file.owner)) {
      file.name = std::move(name);
      files->marks[thumbprint].push_back(std::move(file));
    } else if (IsTemporaryName(name, &file.owner)) {
      file.name = std::move(name);
      files->temporaries.push_back(std::move(file));
    }
  }
  return true;
}

bool RemoveAt(int dirFd, const std::string& name) {
  // ENOENT counts as success: another process may have removed the name since the directory was
  // listed.
  if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  TraceErrno(errno, "cannot remove '" + name + "' from the personal store");
  return false;
}

// Anything under the name of a key file or of a key reference, or a name
// that cannot be looked at, counts as a key: the certificate beside it is
// then the user's.
bool HasKeyFile(int dirFd, const std::string& thumbprint) {
  for (const std::string_view suffix : {kKeySuffix, kKeyReferenceSuffix}) {
    struct stat st;
    const std::string name = thumbprint + std::string(suffix);
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  }
  return false;
}

void RemoveLeftovers(int dirFd) {
  RunFiles files;
  if (!ReadRunFiles(dirFd, &files)) {
    TraceError(0, "cannot look for what ended runs left in the personal store");
    return;
  }
  for (const RunFile& temporary : files.temporaries) {
    if (!IsProcessRunning(temporary.owner)) (void)RemoveAt(dirFd, temporary.name);
  }
  for (const auto& [thumbprint, marks] : files.marks) {
    std::vector<const RunFile*> dead;
    // One running owner is enough to keep the certificate; only the dead marks then go.
    bool live = false;
    for (const RunFile& mark : marks) {
      if (IsProcessRunning(mark.owner)) {
        live = true;
      } else {
        dead.push_back(&mark);
      }
    }
    if (dead.empty()) continue;
    // The certificate goes before its marks; when its removal fails, continue keeps the dead
    // marks.
    if (!live && !HasKeyFile(dirFd, thumbprint) &&
        !RemoveAt(dirFd, thumbprint + std::string(kCertificateSuffix))) {
      continue;
    }
    for (const RunFile* mark : dead) (void)RemoveAt(dirFd, mark->name);
  }
}

}  // namespace

bool MarkRunEntry(const std::string& dir, const std::string& thumbprint) {
  const std::string path = dir + "/" + MarkName(thumbprint, CurrentProcessStamp());
  // Without O_EXCL an existing mark of this process is reused, so marking twice succeeds;
  // O_NOFOLLOW refuses a symbolic link at that name.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  close(fd);
  return true;
}

bool UnmarkRunEntry(const std::string& dir, const std::string& thumbprint) {
  // Built from the current process's stamp, so only this run's mark comes off; other runs' marks
  // stay.
  const std::string path = dir + "/" + MarkName(thumbprint, CurrentProcessStamp());
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool ClaimStoreEntry(const std::string& dir, const std::string& thumbprint) {
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  RunFiles files;
  bool claimed = ReadRunFiles(dirFd, &files);
  if (claimed) {
    // operator[] yields an empty list when the thumbprint has no marks, which counts as claimed. A
    // failed removal does not stop the others, but the result is false.
    for (const RunFile& mark : files.marks[thumbprint]) {
      if (!RemoveAt(dirFd, mark.name)) claimed = false;
    }
  }
  close(dirFd);
  return claimed;
}

void RemoveDeadRunLeftovers(int dirFd) {
  // A clean-up that fails is traced, never reported: the caller's last error
  // stays its own.
  const LastError kept = GetLastErrorInfo();
  RemoveLeftovers(dirFd);
  SetLastErrorInfo(kept.code, kept.text);
}

}  // namespace tmrk
