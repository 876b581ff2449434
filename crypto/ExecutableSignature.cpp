#include "crypto/ExecutableSignature.h"

#include "crypto/Authenticode.h"

namespace tmrk {

ExecutableSignatureState CheckExecutableSignature(const std::string& path) {
  return StateFromTrustVerdict(VerifyAuthenticode(path));
}

}  // namespace tmrk
