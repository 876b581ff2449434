#include "base/ProcessSecrets.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tmrk {

void KeepSecretsOutOfCoreDumps() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

}  // namespace tmrk
