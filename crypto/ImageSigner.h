// The signer of an image's embedded Authenticode signature, as a record: the
// signature's certificates become its certStore, the decoded message its
// message, and the certificate found there by the first signer's issuer and
// serial number its certificate. The plugin-signature checks read whom a
// library's code signature names through this.
//
// False when the file is missing, is no image, carries no readable signature,
// or its signer's certificate is not among the signature's certificates; the
// last error then holds the code the Authenticode check gives. Nothing is
// traced.
#pragma once

#include <string>

#include "certs/Certificate.h"

namespace tmrk {

[[nodiscard]] bool LoadSignerOfFile(CertificateContext* context, const std::string& path);

// As LoadSignerOfFile, and only when the signature is intact as well: the
// image digest it signs is the image's, and the signer's signature over its
// authenticated attributes verifies. The chain's trust and any timestamp
// play no part: a self-signed publisher's intact image passes, a changed
// one never does.
[[nodiscard]] bool LoadIntactSignerOfFile(CertificateContext* context, const std::string& path);

}  // namespace tmrk
