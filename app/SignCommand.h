// The sign command's last step, apart so that its outcomes can be checked
// on their own.
#pragma once

#include <string>

#include "textsig/TextFileSigner.h"

namespace tmrk {

// Confirms that the signed file holds a begin line: 0 with "was properly
// signed" when it does, 1 with "signed but could not be verified" when the
// file cannot be searched or the line is missing.
int ConfirmSigned(const TextFileSigner& signer, const std::string& path);

}  // namespace tmrk
