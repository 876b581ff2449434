#include "tests/PeerFiles.h"

#include <gtest/gtest.h>

#include "base/SignedFile.h"
#include "crypto/DetachedSignature.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk::test {

std::string BlockSignature(const std::string& path) {
  SignedFile file;
  EXPECT_TRUE(file.Open(path, false, false));
  int64_t contentLength = 0;
  std::string signature;
  EXPECT_TRUE(ReadBlock(file, TextFileSigner(), &contentLength, &signature));
  return signature;
}

std::string SignedData(const std::string& content, const SignatureExtras& extras) {
  std::u16string text;
  if (!BuildExtrasText(extras.timeText, extras.comment, &text)) return content;
  return content + ExtrasBytes(text);
}

}  // namespace tmrk::test
