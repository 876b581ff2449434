// Certificate: the owning handle to one certificate and what came with it.
// The handle owns one CertificateContext; an empty handle (no context) makes
// every operation return false.
//
// Private keys live in memory only (EvpPkeyPtr frees and wipes them). A
// personal-store entry carries the path of its key file, or the URI of its
// key on a token, instead; the key is read or reached only when a signature
// is made (UnlockStoreKey).
//
// The sources: a PFX file (with its password), a DER certificate file, and
// the personal store, a directory of <thumbprint>.der entries, each with an
// optional <thumbprint>.key beside it. The store operations themselves are
// in certs/PersonalStore.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/OpenSsl.h"
#include "crypto/SignatureExtras.h"

namespace tmrk {

struct CertificateContext {
  SignatureExtras extras;        // from a signature; empty otherwise
  X509StackPtr certStore;        // certificates that came with it (PFX, signature, image)
  X509Ptr certificate;           // the certificate itself
  EvpPkeyPtr privateKey;         // loaded key (PFX import, unlocked store key)
  std::string keyFile;           // a store entry's key file; empty when there is none
  std::string keyReference;      // a store entry's URI of its key on a token; empty when there is none
  Pkcs7Ptr message;              // the signed message the record was loaded from
  PKCS7_SIGNER_INFO* signerInfo = nullptr;  // borrowed from message: its first signer
};

class Certificate {
 public:
  Certificate() = default;
  // A copy shares the certificate and its link to a private key (the loaded
  // key or the store entry's key file), as a copy of a platform certificate
  // keeps its key property; it gets no store, signer or extras, and it is
  // never marked as installed.
  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate&) = delete;
  Certificate(Certificate&&) noexcept = default;
  // Takes an installed certificate out of the personal store again.
  ~Certificate();

  bool empty() const { return context == nullptr; }

  std::unique_ptr<CertificateContext> context;
  bool installedInPersonalStore = false;
};

// Gives the handle a new record and loads it with LoadFile; on failure the
// handle is left empty. password null means absent.
[[nodiscard]] bool LoadFromFile(Certificate* certificate, const std::string& path,
                                const std::string* password);

// Fills an empty record from a file: a PFX (the first certificate in file
// order that has its private key in the file; an absent or empty password
// tries "" and no password), else one DER certificate filling the whole
// file. PEM text does not load. The PFX's key stays in memory only. Writes
// nothing to the trace; the last error says why a PFX did not open.
[[nodiscard]] bool LoadFile(CertificateContext* context, const std::string& path,
                            const std::string* password);

// Gives the record the key when its public half is the certificate's: a
// key that is not would sign blocks that no check accepts. False (last
// error set, record's key left empty) otherwise.
[[nodiscard]] bool TakeMatchingKey(CertificateContext* context, EvpPkeyPtr key);

// Appends one handle per personal-store entry that has a key file, in
// entry-name order. True also for an empty or missing store; false when the
// store exists but cannot be read.
[[nodiscard]] bool ListPersonalCertificates(std::vector<Certificate>* list);

// True when the certificate's chain is trusted at the present time; status
// receives the chain status bits (certs/CertificateChain.h). An empty handle
// gives false and leaves status unwritten.
[[nodiscard]] bool CheckValidity(const Certificate& certificate, uint32_t* chainStatus);

// Puts the certificate (never its key) into the personal store for this run.
// When the same certificate (subject and issuer name) is there already, it
// stays and the handle is not marked; otherwise it is added and the handle
// marked, so that its destruction takes it out again. Such an entry is not
// flushed to disk, as nothing is lost when a crash loses it, and it carries
// the run's mark, so that a later run removes it when this one dies first.
[[nodiscard]] bool InstallInPersonalStore(Certificate* certificate);

// Loads a store entry's key file into privateKey, or reaches its key on a
// token, with the password as the token's PIN. An encrypted key needs the
// password it was protected with; a plain key ignores it. False (key left
// empty) without a key, with a wrong or missing password or PIN, or when
// the key does not belong to the certificate.
[[nodiscard]] bool UnlockStoreKey(Certificate* certificate, const std::string& password);

// ${XDG_DATA_HOME:-$HOME/.local/share}/tmrksign/MY; empty when neither
// variable names a directory and the password database has no home.
std::string PersonalStoreDirectory();

}  // namespace tmrk
