// What the independent peers (openssl cms, GnuTLS certtool) check a text
// file's signature with: the signature bytes of its block and the data that
// the signature covers.
#pragma once

#include <string>

#include "crypto/SignatureExtras.h"

namespace tmrk::test {

// The signature bytes of the file's block; empty, with a test failure,
// when the file holds none.
std::string BlockSignature(const std::string& path);

// What the signature covers: the content, then the extras bytes.
std::string SignedData(const std::string& content, const SignatureExtras& extras);

}  // namespace tmrk::test
