// A small test PKI built at run time with the OpenSSL API: a root CA and the
// certificates a test asks for (leaves, expired, self-signed, SHA-1 or
// SHA-256 signed, code-signing), written as DER, PEM or PFX files into the
// test's temporary directory. Keys come from a fixed pool of RSA-2048 keys,
// so no test waits for key generation and signatures are reproducible.
//
// Isolation: env() points HOME, XDG_DATA_HOME, SSL_CERT_FILE and SSL_CERT_DIR
// into the directory; the trust file holds this PKI's root only. In-process
// tests apply it with ScopedEnvironment, subprocess tests pass it to RunTool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/OpenSsl.h"
#include "tests/TestSupport.h"

namespace tmrk::test {

struct Issued {
  X509Ptr cert;
  EvpPkeyPtr key;
  std::string commonName;
  std::string serialHex;  // the DER INTEGER content bytes, "%02x" each
};

struct CertSpec {
  std::string commonName;
  const Issued* issuer = nullptr;  // null: self-signed
  bool ca = false;
  bool codeSigning = false;                      // adds the code-signing extended key usage
  const EVP_MD* digest = nullptr;                // null: SHA-256
  int64_t notBeforeOffset = -3600;               // seconds from now
  int64_t notAfterOffset = 365 * 24 * 3600;      // seconds from now
  int64_t notBefore = 0;                         // seconds since 1970 UTC; overrides the offset
  int64_t notAfter = 0;                          // seconds since 1970 UTC; overrides the offset
  std::string serialHex;                         // a hexadecimal number; empty: next in line
  std::string organization;                      // O attribute after CN when non-empty
  std::string email;                             // rfc822Name in the subject alternative name
  int keyIndex = -1;                             // which pooled key; -1: next in line
};

enum class PfxCipher {
  aes256,  // PBES2 with AES-256-CBC, SHA-256 MAC: what current tools write
  legacy,  // RC2-40 for certificates, 3DES for the key, SHA-1 MAC: typical Windows exports
};

struct PfxSpec {
  std::string password = "secret";
  PfxCipher cipher = PfxCipher::aes256;
  std::vector<const Issued*> certificates;  // in file order
  const Issued* keyed = nullptr;            // whose key goes in (linked by local key id); null: none
};

// Number of keys in the pool; keyIndex is taken modulo this.
inline constexpr int kPooledKeys = 6;
EvpPkeyPtr PooledKey(int index);

class Pki {
 public:
  explicit Pki(const TempDir& dir);

  const Issued& root() const { return root_; }

  Issued Issue(const CertSpec& spec);
  // The usual certificates, issued by root() unless said otherwise.
  Issued Leaf(const std::string& commonName);
  Issued ExpiredLeaf(const std::string& commonName);
  Issued SelfSigned(const std::string& commonName);
  Issued Sha1Leaf(const std::string& commonName);
  Issued CodeSigningLeaf(const std::string& commonName);
  // A CA under root(), and a leaf under any issuer: a chain of three.
  Issued Intermediate(const std::string& commonName);
  Issued LeafUnder(const std::string& commonName, const Issued& issuer);

  // Files in the directory; each returns the path written.
  std::string WriteDer(const std::string& fileName, const Issued& issued) const;
  std::string WritePem(const std::string& fileName, const Issued& issued) const;
  std::string WritePfx(const std::string& fileName, const PfxSpec& spec) const;
  // The common PFX: the certificate and its key, AES, the given password.
  std::string WritePfx(const std::string& fileName, const Issued& keyed,
                       const std::string& password = "secret") const;

  // Makes the trust file hold the root and these certificates.
  void Trust(const std::vector<const Issued*>& extra) const;
  // A PEM file of these certificates, as a bundle of roots is laid out.
  std::string WritePemBundle(const std::string& fileName,
                             const std::vector<const Issued*>& certificates) const;
  // Puts the certificate into a directory under its subject-hash name
  // (<hash>.0, .1, ...), as a rehash of a certificate directory names it.
  void AddHashed(const std::string& directory, const Issued& issued) const;

  // Puts an entry into the personal store directly, as an earlier import
  // would have left it, without going through the code under test.
  // Returns the thumbprint.
  std::string AddStoreEntry(const Issued& issued, bool withKey) const;

  std::vector<std::string> env() const;
  const std::string& storeDir() const { return storeDir_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string homeDir_;
  std::string dataDir_;
  std::string trustFile_;
  std::string certDir_;
  std::string storeDir_;
  int nextSerial_ = 0x1001;
  int nextKey_ = 1;  // key 0 is the root's
  Issued root_;
};

// Sets "NAME=value" entries for the scope and puts back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& entries);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  struct Saved {
    std::string name;
    bool had = false;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The lower-case SHA-1 of a certificate's DER, computed here independently.
std::string ThumbprintOf(const X509* cert);
std::string DerOf(const X509* cert);

}  // namespace tmrk::test
