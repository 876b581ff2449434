#include "crypto/ExecutableSignature.h"

namespace tmrk {

// No image verifier is built in yet: nothing counts as code-signed.
ExecutableSignatureState CheckExecutableSignature(const std::string&) {
  return ExecutableSignatureState::NotSigned;
}

}  // namespace tmrk
