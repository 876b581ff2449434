// The sign command's last step, apart so that its outcomes can be checked
// on their own.
#pragma once

#include <string>

namespace tmrk {

// Reports the check after signing: 0 with "was properly signed" when the
// block read back (before the file was let go) holds the new signature, 1
// with "signed but could not be verified" when it does not.
int ConfirmSigned(const std::string& path, bool readBack);

}  // namespace tmrk
