/*
 * Writes a certificate into the personal store under its thumbprint, either with its private key
 * encoded into a key file or with a reference file that holds the URI of a key kept elsewhere, and
 * reads such a reference back. PrepareEntry gives both imports the directory, the thumbprint name
 * and the certificate DER. Each import then claims the entry and writes the key or reference file
 * before the certificate file, every write atomic and durable. A failure sets the last error and
 * returns false with thumbprint left empty.
 */
#include "certs/StoreImport.h"

#include <unistd.h>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/WipeOnExit.h"
#include "certs/FileBytes.h"
#include "certs/KeyUri.h"
#include "certs/PersonalStore.h"
#include "certs/RunEntries.h"
#include "certs/StoreKeyCodec.h"

namespace tmrk {
namespace {

// The store directory, made when missing, and the entry's name and
// certificate bytes.
bool PrepareEntry(const CertificateContext& context, std::string* dir, std::string* name, std::string* der) {
  *dir = PersonalStoreDirectory();
  // An empty directory path means no store location, so the check runs before any name is built
  // from it.
  if (dir->empty()) {
    SetLastErrorInfo(E_FAIL_CODE, "No home directory for the personal store");
    return false;
  }
  // The && order creates the directory only after the thumbprint and DER are both obtained, so a
  // certificate that cannot be encoded leaves the disk untouched.
  return CertificateThumbprint(context.certificate.get(), name) &&
         CertificateDer(context.certificate.get(), der) && PrepareStoreDirectory(*dir);
}

}  // namespace

bool ImportToStore(const CertificateContext& context, const std::string& keyPassword,
                   std::string* thumbprint) {
  ErrorQueueGuard guard;
  // Cleared first and set only after the final write, so every failure path leaves it empty.
  thumbprint->clear();
  if (!context.certificate) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  std::string dir, name, der;
  // The claim comes after PrepareEntry, so nothing in the store changes for a certificate that
  // cannot be encoded.
  if (!PrepareEntry(context, &dir, &name, &der) || !ClaimStoreEntry(dir, name)) return false;
  const std::string keyName = name + std::string(kKeySuffix);
  const std::string certificateName = name + std::string(kCertificateSuffix);
  const std::string keyPath = dir + "/" + keyName;
  // A key file this import brings in new must not outlive a failed import.
  const bool newKeyFile = context.privateKey && !IsRegularFile(keyPath) &&
                          !IsRegularFile(dir + "/" + certificateName);
  // Example: if neither the key file nor the certificate file exists, newKeyFile is true and a
  // failed certificate write removes the key. If either file exists, the entry is being replaced
  // and the key file stays.
  if (context.privateKey) {
    std::string keyDer;
    WipeOnExit wipe(&keyDer);
    if (!EncodeStoreKey(context.privateKey.get(), keyPassword, &keyDer)) return false;
    // The key goes first, so an entry never shows up keyless for a moment.
    if (!WriteFileAtomically(dir, keyName, keyDer, 0600, Durability::durable)) {
      return false;
    }
  }
  // The certificate file is world-readable (0644), while key and reference files are 0600.
  if (!WriteFileAtomically(dir, certificateName, der, 0644, Durability::durable)) {
    if (newKeyFile) unlink(keyPath.c_str());
    return false;
  }
  *thumbprint = name;
  return true;
}

bool AddOtherCertificates(const CertificateContext& context, int* added) {
  *added = 0;
  // A null certStore runs no iterations, leaving added at 0 and returning true.
  for (int i = 0; context.certStore && i < sk_X509_num(context.certStore.get()); ++i) {
    X509* cert = sk_X509_value(context.certStore.get(), i);
    // Only certificates equal to the record's own are skipped; each other copy in the chain is
    // added again.
    if (X509_cmp(cert, context.certificate.get()) == 0) continue;
    CertificateContext other;
    other.certificate = ShareCertificate(cert);
    // other carries no private key. On failure, added holds the count already written.
    if (!AddToStore(other)) return false;
    ++*added;
  }
  return true;
}

bool ImportKeyReference(const CertificateContext& context, const std::string& keyUri, std::string* thumbprint) {
  ErrorQueueGuard guard;
  thumbprint->clear();
  // An empty URI is refused here, because the reference file must give ReadKeyReference a
  // non-empty first line.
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
  std::string dir, name, der;
  if (!PrepareEntry(context, &dir, &name, &der)) return false;
  // A key file beside it would win over the reference, unseen.
  if (IsRegularFile(dir + "/" + name + std::string(kKeySuffix))) {
    SetLastErrorInfo(E_INVALIDARG_CODE,
                     "The personal store holds this certificate with its private key; delete the entry first");
    return false;
  }
  // The URI is written with a trailing newline. ReadKeyReference stops at the first line break,
  // which is why CR and LF were refused above.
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
  // Example: "pkcs11:token=a\n" yields "pkcs11:token=a". With no line break (npos), substr keeps
  // all the bytes. A leading newline yields an empty URI, which is an error.
  const size_t end = bytes.find_first_of("\r\n");
  *uri = bytes.substr(0, end);
  if (!uri->empty()) return true;
  SetLastErrorInfo(E_INVALIDARG_CODE, "The key reference file holds no URI");
  return false;
}

}  // namespace tmrk
