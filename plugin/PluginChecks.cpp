#include "plugin/PluginChecks.h"

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "crypto/ImageSigner.h"
#include "crypto/SignatureReader.h"
#include "plugin/PluginSignature.h"
#include "plugin/PluginSlot.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

bool NoSignature() {
  SetLastErrorInfo(E_INVALIDARG_CODE, "No plugin signature to check");
  return false;
}

bool CheckAgainstImageSigner(const Certificate& pluginCertificate, const std::string& path,
                             const CommentList& comments, std::string signature) {
  if (pluginCertificate.empty() || signature.empty()) return NoSignature();
  CertificateContext signer;
  if (!LoadIntactSignerOfFile(&signer, path)) return false;
  return SignOrVerifyPluginSignature(*pluginCertificate.context, signer, comments, &signature);
}

}  // namespace

bool CheckLibraryPluginSignature(const Certificate& pluginCertificate, const std::string& path,
                                 const CommentList& comments) {
  std::string slot;
  uint64_t offset = 0;
  if (!FindPluginSignatureSlot(path, &slot, &offset)) return false;
  return CheckAgainstImageSigner(pluginCertificate, path, comments, std::move(slot));
}

bool CheckFilePluginSignature(const Certificate& pluginCertificate, const std::string& path,
                              const CommentList& comments, const std::string& signature) {
  return CheckAgainstImageSigner(pluginCertificate, path, comments, signature);
}

bool CheckTextFilePluginSignature(const TextFileSigner& signer, const Certificate& pluginCertificate,
                                  const std::string& path, const CommentList& comments,
                                  const std::string& signature) {
  if (path.empty()) {
    SetLastErrorCode(E_POINTER_CODE);
    TraceError(E_POINTER_CODE, "no file name");
    return false;
  }
  SignedFile file;
  SignedFile search;
  if (!file.Open(path, false, false) || !search.Open(path, false, false)) return false;
  int64_t position = 0;
  const bool searched = FindInTail(search, signer.beginLine, &position);
  search.Close();
  if (!searched || position == 0) return false;
  int64_t contentLength = 0;
  std::string blockSignature;
  if (!ReadBlock(file, signer, &contentLength, &blockSignature)) return false;
  Certificate blockSigner;
  blockSigner.context = std::make_unique<CertificateContext>();
  if (!LoadSignature(blockSigner.context.get(), blockSignature)) return false;
  return CheckSignerPluginSignature(pluginCertificate, blockSigner, comments, signature);
}

bool CheckSignerPluginSignature(const Certificate& pluginCertificate, const Certificate& blockSigner,
                                const CommentList& comments, const std::string& signature) {
  if (pluginCertificate.empty() || blockSigner.empty() || signature.empty()) return NoSignature();
  std::string checked = signature;
  return SignOrVerifyPluginSignature(*pluginCertificate.context, *blockSigner.context, comments, &checked);
}

}  // namespace tmrk
