// What the store tool writes into the personal store (certs/PersonalStore.h):
// an entry with its key file, or with a reference to its key on a token.
// Both claim the entry as the user's, taking a run's marks off it first.
// Nothing here prints; failures set the last error and return false.
#pragma once

#include <string>

#include "certs/Certificate.h"

namespace tmrk {

// The explicit import of the store tool: writes the certificate and, when
// the record holds a private key, its key file first (0600). With a
// non-empty keyPassword the key is encrypted (PKCS #8, PBES2 with AES-256);
// otherwise it is stored plain. An entry with the same thumbprint is
// replaced, and a run's marks on it come off first. thumbprint receives the
// entry's name.
[[nodiscard]] bool ImportToStore(const CertificateContext& context, const std::string& keyPassword,
                                 std::string* thumbprint);

// Adds the certificates that came with the record (a PFX file's chain),
// other than its own, without keys; added counts them. Stops at the first
// that cannot be written.
[[nodiscard]] bool AddOtherCertificates(const CertificateContext& context, int* added);

// The import-ref of the store tool: the certificate with the URI of its key
// on a token, in <thumbprint>.keyref (0600), written before the
// certificate. The URI must carry no PIN. Refused for an entry that has a
// key file; an earlier reference is replaced. thumbprint receives the
// entry's name.
[[nodiscard]] bool ImportKeyReference(const CertificateContext& context, const std::string& keyUri,
                                      std::string* thumbprint);

// The URI in a key reference file: its first line, not empty.
[[nodiscard]] bool ReadKeyReference(const std::string& path, std::string* uri);

}  // namespace tmrk
