// The personal store on disk: a directory (mode 0700, made on the first add)
// of entries <thumbprint>.der, the certificate in DER, each with an optional
// <thumbprint>.key beside it, the private key as PKCS #8 DER (mode 0600),
// plain or encrypted, or a <thumbprint>.keyref, the URI of the key on a
// token (mode 0600, never a PIN). Every file is written under a temporary name and
// renamed, so a reader never sees half an entry. A missing directory reads
// as an empty store. Sameness is by subject and issuer name, compared in
// their encoded form; serial numbers and thumbprints play no part in it.
// Entries a run installs for itself carry its mark beside them
// (certs/RunEntries.h).
//
// What the store tool writes into an entry is in certs/StoreImport.h, the
// key files' format in certs/StoreKeyCodec.h.
//
// Nothing here prints; failures set the last error and return false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "certs/Certificate.h"

namespace tmrk {

inline constexpr std::string_view kCertificateSuffix = ".der";
inline constexpr std::string_view kKeySuffix = ".key";
inline constexpr std::string_view kKeyReferenceSuffix = ".keyref";

// Forty lower-case hexadecimal digits: an entry's name without its suffix.
bool IsThumbprint(std::string_view text);

struct StoreEntry {
  std::string thumbprint;       // the entry's name: SHA-1 of the DER, lower-case hex
  std::string certificatePath;  // <dir>/<thumbprint>.der
  std::string keyPath;          // <dir>/<thumbprint>.key, or empty without a key file
  std::string keyReferencePath;  // <dir>/<thumbprint>.keyref: the URI of a key on a token
  X509Ptr certificate;
};

// The store's entries in name order, keyed or not, after removing what ended
// runs left (RemoveDeadRunLeftovers). Files that are no entry (other names,
// marks, temporary files) are skipped, and so is an entry whose DER does not
// decode (traced). True with an empty list for a missing store.
[[nodiscard]] bool ReadStoreEntries(std::vector<StoreEntry>* entries);

// True when the store holds a certificate with the same subject and issuer.
[[nodiscard]] bool IsInStore(const CertificateContext& context);

// Writes the record's certificate alone (never a key), flushed to disk, as
// the user's: a run's marks on it come off. An entry that is there already
// stays as it is and counts as success.
[[nodiscard]] bool AddToStore(const CertificateContext& context);

// Deletes the certificate of every entry with the record's subject and
// issuer name; key files stay, as only an explicit delete of the store tool
// removes a private key. True when nothing matched or every deletion worked;
// one failed deletion does not stop the others.
[[nodiscard]] bool RemoveFromStore(const CertificateContext& context);

// Takes the entry a run installed out again: RemoveFromStore, then the run's
// mark (certs/RunEntries.h). False, with the mark kept, when a certificate
// stays.
[[nodiscard]] bool UninstallFromPersonalStore(const CertificateContext& context);

// Removes one entry: its certificate first, so that it leaves the listing at
// once, then its key file.
[[nodiscard]] bool DeleteStoreEntry(const StoreEntry& entry);

// Whether the path names a regular file itself, not a link to one.
bool IsRegularFile(const std::string& path);

// Creates the store directory when it is missing and checks that it may
// hold keys.
[[nodiscard]] bool PrepareStoreDirectory(const std::string& dir);

// Same subject and issuer name, each compared as encoded.
bool SameSubjectAndIssuer(const X509* a, const X509* b);

}  // namespace tmrk
