// What a process that holds passwords and private keys does to keep them to
// itself: no core dump carries its memory, and no debugger of the same user
// attaches to it.
#pragma once

namespace tmrk {

// Makes the process non-dumpable and its core size limit 0. Called before
// any password or key is read; failures leave the process as it was, since
// a signing run must not stop for want of this.
void KeepSecretsOutOfCoreDumps();

}  // namespace tmrk
