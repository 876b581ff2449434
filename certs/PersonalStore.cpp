#include "certs/PersonalStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "base/WipeOnExit.h"
#include "certs/FileBytes.h"
#include "certs/KeyUri.h"
#include "certs/RunEntries.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

constexpr size_t kThumbprintLength = 40;
// Slow enough to make guessing the protecting password expensive, quick
// enough for one unlock per signing run.
constexpr int kKeyEncryptionIterations = 100000;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EncodedName(const X509_NAME* name, std::string* der) {
  der->clear();
  unsigned char* out = nullptr;
  const int length = i2d_X509_NAME(name, &out);
  if (length < 0) return false;
  const OpenSslBytesPtr owned(out);
  der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  return true;
}

bool EncodeKey(EVP_PKEY* key, const std::string& password, std::string* der) {
  der->clear();
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) {
    SetOpenSslError("cannot encode the private key");
    return false;
  }
  unsigned char* out = nullptr;
  int length = 0;
  if (password.empty()) {
    length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  } else {
    if (password.size() > static_cast<size_t>(INT_MAX)) {
      SetLastErrorCode(E_INVALIDARG_CODE);
      return false;
    }
    X509SigPtr sealed(PKCS8_encrypt(-1, EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, 0,
                                    kKeyEncryptionIterations, info.get()));
    if (!sealed) {
      SetOpenSslError("cannot encrypt the private key");
      return false;
    }
    length = i2d_X509_SIG(sealed.get(), &out);
  }
  if (length <= 0) {
    SetOpenSslError("cannot encode the private key");
    return false;
  }
  der->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  OPENSSL_clear_free(out, static_cast<size_t>(length));
  return true;
}

// A plain PKCS #8 key filling all of der, or null.
EvpPkeyPtr DecodePlainKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
  if (!info || in != end) return nullptr;
  return EvpPkeyPtr(EVP_PKCS82PKEY(info.get()));
}

X509SigPtr DecodeSealedKey(std::string_view der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = in + der.size();
  X509SigPtr sealed(d2i_X509_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!sealed || in != end) return nullptr;
  return sealed;
}

// Creates the store when it is missing and checks that it may hold keys.
bool PrepareStoreDirectory(const std::string& dir) {
  int fd = -1;
  if (!MakePrivateDirectories(dir) || !OpenPrivateDirectory(dir, &fd)) return false;
  close(fd);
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

bool ImportToStore(const CertificateContext& context, const std::string& keyPassword,
                   std::string* thumbprint) {
  ErrorQueueGuard guard;
  thumbprint->clear();
  if (!context.certificate) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  const std::string dir = PersonalStoreDirectory();
  if (dir.empty()) {
    SetLastErrorInfo(E_FAIL_CODE, "No home directory for the personal store");
    return false;
  }
  std::string name, der;
  if (!CertificateThumbprint(context.certificate.get(), &name) ||
      !CertificateDer(context.certificate.get(), &der) || !PrepareStoreDirectory(dir) ||
      !ClaimStoreEntry(dir, name)) {
    return false;
  }
  const std::string keyName = name + std::string(kKeySuffix);
  const std::string certificateName = name + std::string(kCertificateSuffix);
  const std::string keyPath = dir + "/" + keyName;
  // A key file this import brings in new must not outlive a failed import.
  const bool newKeyFile = context.privateKey && !IsRegularFile(keyPath) &&
                          !IsRegularFile(dir + "/" + certificateName);
  if (context.privateKey) {
    std::string keyDer;
    WipeOnExit wipe(&keyDer);
    if (!EncodeKey(context.privateKey.get(), keyPassword, &keyDer)) return false;
    // The key goes first, so an entry never shows up keyless for a moment.
    if (!WriteFileAtomically(dir, keyName, keyDer, 0600, Durability::durable)) {
      return false;
    }
  }
  if (!WriteFileAtomically(dir, certificateName, der, 0644, Durability::durable)) {
    if (newKeyFile) unlink(keyPath.c_str());
    return false;
  }
  *thumbprint = name;
  return true;
}

bool ImportKeyReference(const CertificateContext& context, const std::string& keyUri, std::string* thumbprint) {
  ErrorQueueGuard guard;
  thumbprint->clear();
  if (!context.certificate || keyUri.empty()) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  // The file is the user's to keep for years: a PIN does not belong there.
  if (CarriesPinValue(keyUri) || keyUri.find_first_of("\r\n") != std::string::npos) {
    SetLastErrorInfo(E_INVALIDARG_CODE,
                     "A key reference carries no PIN or line break; give the PIN with -pass or -passfile when "
                     "signing, or a pin-source in the URI");
    return false;
  }
  const std::string dir = PersonalStoreDirectory();
  if (dir.empty()) {
    SetLastErrorInfo(E_FAIL_CODE, "No home directory for the personal store");
    return false;
  }
  std::string name, der;
  if (!CertificateThumbprint(context.certificate.get(), &name) ||
      !CertificateDer(context.certificate.get(), &der) || !PrepareStoreDirectory(dir)) {
    return false;
  }
  // A key file beside it would win over the reference, unseen.
  if (IsRegularFile(dir + "/" + name + std::string(kKeySuffix))) {
    SetLastErrorInfo(E_INVALIDARG_CODE,
                     "The personal store holds this certificate with its private key; delete the entry first");
    return false;
  }
  if (!ClaimStoreEntry(dir, name) ||
      !WriteFileAtomically(dir, name + std::string(kKeyReferenceSuffix), keyUri + "\n", 0600, Durability::durable) ||
      !WriteFileAtomically(dir, name + std::string(kCertificateSuffix), der, 0644, Durability::durable)) {
    return false;
  }
  *thumbprint = name;
  return true;
}

bool ReadKeyReference(const std::string& path, std::string* uri) {
  uri->clear();
  std::string bytes;
  if (!ReadPrivateFile(path, kMaxCredentialFileSize, &bytes)) return false;
  const size_t end = bytes.find_first_of("\r\n");
  *uri = bytes.substr(0, end);
  if (!uri->empty()) return true;
  SetLastErrorInfo(E_INVALIDARG_CODE, "The key reference file holds no URI");
  return false;
}

bool IsKeyFileEncrypted(const std::string& keyPath) {
  ErrorQueueGuard guard;
  std::string der;
  WipeOnExit wipe(&der);
  if (!ReadPrivateFile(keyPath, kMaxCredentialFileSize, &der)) return false;
  return DecodeSealedKey(der) != nullptr;
}

bool UnlockStoreKey(Certificate* certificate, const std::string& password) {
  ErrorQueueGuard guard;
  if (certificate == nullptr || certificate->context == nullptr) return false;
  CertificateContext& context = *certificate->context;
  context.privateKey.reset();
  if (!context.keyReference.empty() && context.certificate) {
    return LoadUriKey(&context, context.keyReference, password);
  }
  if (context.keyFile.empty() || !context.certificate) {
    SetLastErrorInfo(E_FAIL_CODE, "The certificate has no private key");
    return false;
  }
  std::string der;
  WipeOnExit wipe(&der);
  if (!ReadPrivateFile(context.keyFile, kMaxCredentialFileSize, &der)) return false;
  EvpPkeyPtr key = DecodePlainKey(der);
  if (!key) {
    X509SigPtr sealed = DecodeSealedKey(der);
    if (!sealed) {
      SetLastErrorInfo(E_INVALIDARG_CODE, "The key file holds no PKCS #8 private key");
      return false;
    }
    if (password.empty()) {
      SetLastErrorInfo(NTE_BAD_KEYSET_CODE,
                       "The private key is protected by a password; give it with -pass or -passfile");
      return false;
    }
    Pkcs8InfoPtr info(password.size() > static_cast<size_t>(INT_MAX)
                          ? nullptr
                          : PKCS8_decrypt(sealed.get(), password.data(), static_cast<int>(password.size())));
    if (!info) {
      SetLastErrorInfo(ERROR_INVALID_PASSWORD_CODE, "The password does not open the private key");
      return false;
    }
    key.reset(EVP_PKCS82PKEY(info.get()));
  }
  if (!key) {
    SetLastErrorFromOpenSsl("The private key cannot be read");
    return false;
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(context.certificate.get()), key.get()) != 1) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The private key does not belong to the certificate");
    return false;
  }
  context.privateKey = std::move(key);
  return true;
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
