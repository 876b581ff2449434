#include "crypto/ExecutableSignature.h"

#include "crypto/Authenticode.h"

namespace tmrk {

ExecutableSignatureState CheckExecutableSignature(const std::string& path) {
  return CheckExecutableSignature(path, nullptr);
}

// The verdict's code becomes the last error, as the platform's trust call
// leaves it, so a flow's error message names the cause.
ExecutableSignatureState CheckExecutableSignature(const std::string& path, ExecutableSignatureDetails* details) {
  const TrustVerdict verdict = VerifyAuthenticode(path, details);
  SetLastErrorFromVerdict(verdict);
  return StateFromTrustVerdict(verdict);
}

}  // namespace tmrk
