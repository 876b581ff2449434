// The format of a personal-store key file: one private key as PKCS #8 DER,
// plain or sealed with a key password (PBES2 with AES-256). Nothing here
// touches the disk but IsKeyFileEncrypted; false sets the last error.
#pragma once

#include <string>
#include <string_view>

#include "crypto/OpenSsl.h"

namespace tmrk {

// The key as a key file holds it; sealed when the password is not empty.
[[nodiscard]] bool EncodeStoreKey(EVP_PKEY* key, const std::string& password, std::string* der);

// The key in a key file's bytes, which must fill all of der. A sealed key
// needs its password; a plain one ignores it.
[[nodiscard]] bool DecodeStoreKey(std::string_view der, const std::string& password, EvpPkeyPtr* key);

// Whether a key file holds a sealed key (false for a plain or unreadable one).
bool IsKeyFileEncrypted(const std::string& keyPath);

}  // namespace tmrk
