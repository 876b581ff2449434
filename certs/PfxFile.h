// Reading a PFX (PKCS #12) file into memory: its certificates in file order
// and its private keys. Nothing reaches the disk. Bags protected with retired
// ciphers (RC2, as older systems export) open too: a file that does not open
// with the default provider alone is read once more with the legacy provider
// loaded, so only such a file pays for loading it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/OpenSsl.h"

namespace tmrk {

struct PfxContents {
  X509StackPtr certificates;         // every certificate, in file order
  std::vector<EvpPkeyPtr> keys;      // every private key the password opened
};

// False when the bytes are no PFX, the password does not open them, or
// their iteration counts add up to more than certs/PfxIterations.h allows;
// the last error then says which (no trace: a wrong password is an answer,
// not a fault). password null or empty tries the empty password and then
// none.
[[nodiscard]] bool ReadPfx(std::string_view bytes, const std::string* password, PfxContents* out);

// The first certificate in order whose public key belongs to one of keys,
// with that key; false when none has one.
[[nodiscard]] bool FindKeyedCertificate(const PfxContents& contents, X509** certificate,
                                        EVP_PKEY** key);

}  // namespace tmrk
