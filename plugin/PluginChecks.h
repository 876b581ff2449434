// The three checks of a plugin signature against the certificate that really
// signed a file: a library's own slot, a given signature against an image's
// Authenticode signer, and a given signature against the signer of a text
// file's signature block. An image's Authenticode signature must be intact
// as well (image digest and signer's signature), whatever its chain: a
// plugin signature endorses a publisher, and a changed image is no longer
// what that publisher signed.
//
// An empty signature or plugin-signing handle fails at once. The last error
// says why a check failed.
#pragma once

#include <string>

#include "base/CommentList.h"
#include "certs/Certificate.h"

namespace tmrk {

class TextFileSigner;

[[nodiscard]] bool CheckLibraryPluginSignature(const Certificate& pluginCertificate, const std::string& path,
                                               const CommentList& comments);

[[nodiscard]] bool CheckFilePluginSignature(const Certificate& pluginCertificate, const std::string& path,
                                            const CommentList& comments, const std::string& signature);

// The check of a text file's plugin signature once its block's signer is
// at hand (from the one reading a verify makes).
[[nodiscard]] bool CheckSignerPluginSignature(const Certificate& pluginCertificate, const Certificate& blockSigner,
                                              const CommentList& comments, const std::string& signature);

[[nodiscard]] bool CheckTextFilePluginSignature(const TextFileSigner& signer, const Certificate& pluginCertificate,
                                                const std::string& path, const CommentList& comments,
                                                const std::string& signature);

}  // namespace tmrk
