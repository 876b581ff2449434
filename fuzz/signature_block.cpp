// The tail of a text file: the search for the marker lines and the reading
// of a signature block. The input is one byte that picks the marker, one
// byte with the length of a free search pattern (0 to 63), that pattern,
// then the file's bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/SignedFile.h"
#include "fuzz/FuzzSupport.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

using namespace tmrk;

namespace {

const std::optional<std::string> kMarkers[] = {std::nullopt, std::string(), std::string("#"), std::string("::"),
                                               std::string("REM"), std::string("//")};

// The search as its contract states it, the slow way: in windows of the
// last 2048, 4096, ... bytes up to the last 32768, the first window holding
// the pattern decides, and its first match in it wins.
int64_t ExpectedPosition(std::string_view file, std::string_view pattern) {
  const size_t largest = std::min(file.size(), kTailSearchLimit);
  for (size_t window = std::min(largest, kFirstSearchWindow);; window = std::min(window * 2, largest)) {
    const size_t begin = file.size() - window;
    const size_t found = file.substr(begin).find(pattern);
    if (found != std::string_view::npos) return static_cast<int64_t>(begin + found + pattern.size());
    if (window == largest) return 0;
  }
}

void CheckSearch(SignedFile& file, std::string_view content, std::string_view pattern) {
  int64_t position = -1;
  const bool searched = FindInTail(file, pattern, &position);
  fuzz::Require(searched == (!content.empty() && !pattern.empty()), "the search fails only without bytes");
  if (searched) fuzz::Require(position == ExpectedPosition(content, pattern), "the search finds its match");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile memory;
  if (size < 2) return 0;
  const std::optional<std::string>& marker = kMarkers[data[0] % std::size(kMarkers)];
  const size_t patternSize = std::min<size_t>(data[1] % 64, size - 2);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern = input.substr(2, patternSize);
  const std::string_view content = input.substr(2 + patternSize);
  memory.Fill(reinterpret_cast<const uint8_t*>(content.data()), content.size());

  SignedFile file;
  fuzz::Require(file.Open(memory.path(), false, false), "the file opens");
  const TextFileSigner signer(marker);
  CheckSearch(file, content, pattern);
  CheckSearch(file, content, signer.beginLine);
  CheckSearch(file, content, signer.endLine);

  int64_t contentLength = -1;
  std::string signature;
  if (ReadBlock(file, signer, &contentLength, &signature)) {
    fuzz::Require(contentLength >= 0 && static_cast<size_t>(contentLength) < content.size(),
                  "the content ends inside the file");
    fuzz::Require(content.substr(static_cast<size_t>(contentLength)).starts_with(signer.beginLine),
                  "the block starts with its begin line");
    fuzz::Require(content.ends_with(signer.endLine), "the end line ends the file");
    fuzz::Require(signature.size() < kMaxFramedSignature, "the signature fits its frame");
  }

  // What sign and remove take out: never more than the file, and only from
  // a begin line on; what follows the end line stays.
  BlockExtent extent;
  if (FindBlockExtent(file, signer, &extent)) {
    fuzz::Require(extent.size == static_cast<int64_t>(content.size()), "the extent knows the file's size");
    fuzz::Require(0 <= extent.start && extent.start <= extent.end && extent.end <= extent.size,
                  "the block lies inside the file");
    if (extent.found) {
      const std::string_view block = content.substr(static_cast<size_t>(extent.start),
                                                    static_cast<size_t>(extent.end - extent.start));
      fuzz::Require(block.starts_with(signer.beginLine), "the block starts with its begin line");
      fuzz::Require(extent.kept() == 0 || block.ends_with(signer.endLine), "only an ended block keeps bytes");
    } else {
      fuzz::Require(extent.start == extent.size, "no block takes nothing");
    }
  }
  return 0;
}
