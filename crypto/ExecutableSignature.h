// The Authenticode check of executables and libraries.
#pragma once

#include <string>

#include "crypto/OpenSsl.h"

namespace tmrk {

enum class ExecutableSignatureState { NotSigned = -1, Valid = 0, Invalid = 1, UntrustedRoot = 2 };

// Classifies the code signature of the file at path. Any file is accepted;
// what is no signed image is NotSigned.
ExecutableSignatureState CheckExecutableSignature(const std::string& path);

// What the check saw on its way to the state, for a report that says more
// than the state: an expired signer's image is NotSigned, yet it carries an
// intact signature.
struct ExecutableSignatureDetails {
  bool signaturePresent = false;  // the image carries a signature entry, readable or not
  bool intact = false;            // the image digest and the signer's signature verify
  X509Ptr signer;                 // the certificate the signature names, among those it carries
};

// The same check in the same single pass over the image, filling details.
ExecutableSignatureState CheckExecutableSignature(const std::string& path, ExecutableSignatureDetails* details);

}  // namespace tmrk
