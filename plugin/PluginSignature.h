// Plugin signatures: an RSA signature (PKCS #1 v1.5 over SHA-1) that a
// plugin-signing key makes over the DER of a publisher's certificate
// followed by each element of the comment list in UTF-8. It endorses the
// certificate, not a file: the checks compare it with the certificate that
// really signed the file at hand. Its octets are stored least significant
// first, the reverse of the order PKCS #1 writes them.
//
// Nothing survives a call. False means no signature was made or it does not
// check; the last error says why, and a mismatch is also traced.
#pragma once

#include <string>

#include "base/CommentList.h"
#include "certs/Certificate.h"

namespace tmrk {

// The bytes the slot of a library holds: a signature made with a 1024-bit key.
inline constexpr size_t kPluginSignatureSize = 128;

// Signs when *signature is empty, checks it otherwise. Signing takes the key
// record's private key and keeps the result only when the key record's own
// certificate verifies it; checking takes the public key of the key record's
// certificate. Only RSA keys serve.
[[nodiscard]] bool SignOrVerifyPluginSignature(const CertificateContext& key, const CertificateContext& endorsed,
                                               const CommentList& comments, std::string* signature);

// Loads the plugin-signing PFX (in memory only: its key never reaches the
// disk) and the endorsed certificate file (DER, or a PFX that opens with an
// empty password), and signs. A missing file traces ERROR_FILE_NOT_FOUND.
[[nodiscard]] bool ComputePluginSignature(const std::string& pfxPath, const std::string& password,
                                          const std::string& certificatePath, const CommentList& comments,
                                          std::string* signature);

// The same with a plugin-signing key already loaded, such as a token's.
[[nodiscard]] bool ComputePluginSignature(const CertificateContext& key, const std::string& certificatePath,
                                          const CommentList& comments, std::string* signature);

}  // namespace tmrk
