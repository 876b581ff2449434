#include "crypto/ExecutableSignature.h"

#include "crypto/Authenticode.h"

namespace tmrk {

// The verdict's code becomes the last error, as the platform's trust call
// leaves it, so a flow's error message names the cause.
ExecutableSignatureState CheckExecutableSignature(const std::string& path) {
  const TrustVerdict verdict = VerifyAuthenticode(path);
  SetLastErrorFromVerdict(verdict);
  return StateFromTrustVerdict(verdict);
}

}  // namespace tmrk
