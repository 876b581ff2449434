#include "certs/PersonalStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "certs/FileBytes.h"
#include "certs/RunEntries.h"
#include "certs/StoreImport.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

constexpr size_t kThumbprintLength = 40;


bool EncodedName(const X509_NAME* name, std::string* der) {
  der->clear();
  unsigned char* out = nullptr;
  const int length = i2d_X509_NAME(name, &out);
  if (length < 0) return false;
  const OpenSslBytesPtr owned(out);
  der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  return true;
}


// The certificate alone, never a key, under its thumbprint.
bool AddCertificateEntry(const CertificateContext& context, Durability durability) {
  ErrorQueueGuard guard;
  if (!context.certificate) return false;
  const std::string dir = PersonalStoreDirectory();
  std::string thumbprint, der;
  if (dir.empty() || !CertificateThumbprint(context.certificate.get(), &thumbprint) ||
      !CertificateDer(context.certificate.get(), &der)) {
    return false;
  }
  if (!PrepareStoreDirectory(dir)) return false;
  const bool runOnly = durability == Durability::runOnly;
  const std::string name = thumbprint + std::string(kCertificateSuffix);
  // What the user adds is theirs, also where a run had put the same bytes.
  if (!runOnly && !ClaimStoreEntry(dir, thumbprint)) return false;
  // The same bytes are there already: nothing newer to add.
  if (IsRegularFile(dir + "/" + name)) return true;
  // Marked before it is written, so that no kill leaves it unmarked.
  if (runOnly && !MarkRunEntry(dir, thumbprint)) return false;
  if (WriteFileAtomically(dir, name, der, 0644, durability)) return true;
  if (runOnly) {
    const LastError failure = GetLastErrorInfo();
    (void)UnmarkRunEntry(dir, thumbprint);
    SetLastErrorInfo(failure.code, failure.text);
  }
  return false;
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PrepareStoreDirectory(const std::string& dir) {
  int fd = -1;
  if (!MakePrivateDirectories(dir) || !OpenPrivateDirectory(dir, &fd)) return false;
  close(fd);
  return true;
}

bool IsThumbprint(std::string_view text) {
  return text.size() == kThumbprintLength &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string PersonalStoreDirectory() {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir;
    if (home != nullptr && home[0] == '/') {
      homeDir = home;
    } else {
      // No usable HOME (a service account): the password database knows it.
      struct passwd entry;
      struct passwd* found = nullptr;
      char buffer[4096];
      if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        homeDir = found->pw_dir;
      }
    }
    if (homeDir.empty()) return {};
    base = homeDir + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/tmrksign/MY";
}

bool SameSubjectAndIssuer(const X509* a, const X509* b) {
  if (a == nullptr || b == nullptr) return false;
  std::string left, right;
  if (!EncodedName(X509_get_subject_name(a), &left) ||
      !EncodedName(X509_get_subject_name(b), &right) || left != right) {
    return false;
  }
  return EncodedName(X509_get_issuer_name(a), &left) &&
         EncodedName(X509_get_issuer_name(b), &right) && left == right;
}

bool ReadStoreEntries(std::vector<StoreEntry>* entries) {
  entries->clear();
  const std::string dir = PersonalStoreDirectory();
  if (dir.empty()) {
    SetLastErrorInfo(E_FAIL_CODE, "No home directory for the personal store");
    return false;
  }
  int fd = -1;
  if (!OpenPrivateDirectory(dir, &fd)) return GetLastErrorCode() == ENOENT;
  // Every reader of the store clears what ended runs left, so no later run
  // takes such an entry for the user's.
  RemoveDeadRunLeftovers(fd);
  std::vector<std::string> names;
  const bool listed = ReadDirectoryNames(fd, &names);
  close(fd);
  if (!listed) return false;
  std::erase_if(names, [](std::string_view name) {
    return name.size() != kThumbprintLength + kCertificateSuffix.size() ||
           !name.ends_with(kCertificateSuffix) || !IsThumbprint(name.substr(0, kThumbprintLength));
  });
  for (std::string& name : names) name.resize(kThumbprintLength);
  std::sort(names.begin(), names.end());
  for (const std::string& thumbprint : names) {
    StoreEntry entry;
    entry.thumbprint = thumbprint;
    entry.certificatePath = dir + "/" + thumbprint + std::string(kCertificateSuffix);
    std::string der;
    if (!ReadWholeFile(entry.certificatePath, kMaxCredentialFileSize, &der)) {
      // Deleted since the directory was read, or unreadable: not an entry.
      continue;
    }
    entry.certificate = CertificateFromDer(der);
    if (!entry.certificate) {
      TraceError(E_INVALIDARG_CODE, "skipping a damaged personal-store entry " + thumbprint);
      continue;
    }
    const std::string keyPath = dir + "/" + thumbprint + std::string(kKeySuffix);
    if (IsRegularFile(keyPath)) entry.keyPath = keyPath;
    const std::string referencePath = dir + "/" + thumbprint + std::string(kKeyReferenceSuffix);
    if (IsRegularFile(referencePath)) entry.keyReferencePath = referencePath;
    entries->push_back(std::move(entry));
  }
  return true;
}

bool ListPersonalCertificates(std::vector<Certificate>* list) {
  if (list == nullptr) return false;
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) return false;
  for (StoreEntry& entry : entries) {
    std::string keyReference;
    // A key file wins; a reference that cannot be read leaves no key.
    if (entry.keyPath.empty() &&
        (entry.keyReferencePath.empty() || !ReadKeyReference(entry.keyReferencePath, &keyReference))) {
      continue;
    }
    Certificate certificate;
    certificate.context = std::make_unique<CertificateContext>();
    certificate.context->certificate = std::move(entry.certificate);
    certificate.context->keyFile = entry.keyPath;
    if (entry.keyPath.empty()) certificate.context->keyReference = std::move(keyReference);
    list->push_back(std::move(certificate));
  }
  return true;
}

bool IsInStore(const CertificateContext& context) {
  if (!context.certificate) return false;
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const StoreEntry& entry) {
    return SameSubjectAndIssuer(entry.certificate.get(), context.certificate.get());
  });
}

bool AddToStore(const CertificateContext& context) {
  return AddCertificateEntry(context, Durability::durable);
}

bool DeleteStoreEntry(const StoreEntry& entry) {
  if (unlink(entry.certificatePath.c_str()) != 0 && errno != ENOENT) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::string stem =
      entry.certificatePath.substr(0, entry.certificatePath.size() - kCertificateSuffix.size());
  for (const std::string_view suffix : {kKeySuffix, kKeyReferenceSuffix}) {
    const std::string keyPath = stem + std::string(suffix);
    if (unlink(keyPath.c_str()) != 0 && errno != ENOENT) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  return true;
}

bool RemoveFromStore(const CertificateContext& context) {
  if (!context.certificate) return false;
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) return false;
  bool allRemoved = true;
  for (const StoreEntry& entry : entries) {
    if (!SameSubjectAndIssuer(entry.certificate.get(), context.certificate.get())) continue;
    // The certificate only: a run never writes a key file, so any key file
    // here came from the user's own import (perhaps while this run went on,
    // perhaps left by an interrupted one) and must outlive the run.
    if (unlink(entry.certificatePath.c_str()) != 0 && errno != ENOENT) {
      SetLastErrorFromErrno(errno);
      allRemoved = false;
    }
  }
  return allRemoved;
}

bool UninstallFromPersonalStore(const CertificateContext& context) {
  std::string thumbprint;
  const std::string dir = PersonalStoreDirectory();
  // A certificate that stays keeps its mark, for a later clean-up to find.
  return RemoveFromStore(context) && !dir.empty() &&
         CertificateThumbprint(context.certificate.get(), &thumbprint) &&
         UnmarkRunEntry(dir, thumbprint);
}

bool InstallInPersonalStore(Certificate* certificate) {
  if (certificate == nullptr || certificate->context == nullptr) return false;
  if (certificate->installedInPersonalStore) return true;
  if (IsInStore(*certificate->context)) return true;
  // The entry lives for this run only and leaves with the handle, so it is
  // not flushed to disk.
  if (!AddCertificateEntry(*certificate->context, Durability::runOnly)) return false;
  certificate->installedInPersonalStore = true;
  return true;
}

}  // namespace tmrk
