#include "textsig/SignatureBlock.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "textsig/Base64.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The window passes over the last bytes of a file, held in tail (the last
// min(size, 32768) bytes). load(from, to) makes tail[from, to) valid before a
// pass looks at it, so a file is read only as far as the search goes. end is
// the offset in tail just past the match, 0 when there is none.
bool SearchWindows(std::string_view tail, std::string_view pattern,
                   const std::function<bool(size_t from, size_t to)>& load, size_t* end) {
  *end = 0;
  const size_t largest = tail.size();
  size_t previous = 0;
  size_t window = std::min(largest, kFirstSearchWindow);
  for (;;) {
    const size_t begin = largest - window;
    if (!load(begin, largest - previous)) return false;
    // Only start offsets that no smaller window tried: [0, window - previous).
    if (pattern.size() <= window) {
      const size_t lastStart = std::min(window - previous - 1, window - pattern.size());
      const size_t found = tail.substr(begin, lastStart + pattern.size()).find(pattern);
      if (found != std::string_view::npos) {
        *end = begin + found + pattern.size();
        return true;
      }
    }
    if (window == largest) return true;
    previous = window;
    window = std::min(window * 2, largest);
  }
}

// The same search over bytes held in memory: the last bytes of a file of
// fileSize bytes. position as for FindInTail.
int64_t FindInBytes(std::string_view tail, uint64_t fileSize, std::string_view pattern) {
  size_t end = 0;
  (void)SearchWindows(tail, pattern, [](size_t, size_t) { return true; }, &end);
  return end == 0 ? 0 : static_cast<int64_t>(fileSize - tail.size() + end);
}

bool ReadAt(SignedFile& file, int64_t offset, char* buffer, size_t count) {
  size_t read = 0;
  return file.Seek(offset, SignedFile::Origin::start) && file.ReadExact(buffer, count, &read);
}

bool WriteAt(SignedFile& file, int64_t offset, std::string_view bytes, size_t* written) {
  *written = 0;
  return file.Seek(offset, SignedFile::Origin::start) &&
         file.WriteExact(bytes.data(), bytes.size(), written);
}

bool TruncateAt(SignedFile& file, int64_t length) {
  return file.Seek(length, SignedFile::Origin::start) && file.TruncateHere();
}

// The framed signature as base64 lines, each led by linePrefix; false when
// the signature is too large to be written or to be read back.
bool EncodeBlockText(std::string_view signature, std::string_view linePrefix, std::string* text) {
  text->clear();
  if (signature.size() > kMaxFramedSignature - 4) return false;
  std::string framed;
  const auto n = static_cast<uint32_t>(signature.size());
  for (int shift = 0; shift < 32; shift += 8) framed.push_back(static_cast<char>(n >> shift));
  framed.append(signature);
  const std::string lines = Base64EncodeLines(framed);
  if (lines.size() > kMaxWrittenText) return false;
  AppendPrefixedLines(lines, linePrefix, text);
  // A block that ReadBlock would refuse must not be written: the file would
  // count as signed and never verify.
  return text->size() < kReadTextLimit;
}

// Puts back what a failed WriteBlock changed: the first `changed` bytes from
// `at`, of which the first saved.size() were the earlier tail, and the
// original length. Both steps stay inside the file's earlier extent or shrink
// it, so neither needs space that a full disk could refuse.
void PutBackTail(SignedFile& file, int64_t at, std::string_view saved, size_t changed,
                 int64_t originalSize) {
  const LastError first = GetLastErrorInfo();
  size_t written = 0;
  const bool restored =
      WriteAt(file, at, saved.substr(0, std::min(changed, saved.size())), &written) &&
      (file.Size() <= originalSize || TruncateAt(file, originalSize));
  if (!restored) TraceError(0, "the earlier end of the file could not be put back");
  // The caller reports the failure that stopped the write, not this one.
  SetLastErrorInfo(first.code, first.text);
}

}  // namespace

bool FindInTail(SignedFile& file, std::string_view pattern, int64_t* position) {
  *position = 0;
  const int64_t size = file.Size();
  if (size < 0) return false;
  const size_t largest = static_cast<size_t>(std::min<int64_t>(size, kTailSearchLimit));
  if (largest == 0) {
    TraceError(E_UNEXPECTED_CODE, "the file is empty");
    return false;
  }
  if (pattern.empty()) {
    TraceError(E_INVALIDARG_CODE, "nothing to search for");
    return false;
  }
  std::string tail(largest, '\0');
  const int64_t tailStart = size - static_cast<int64_t>(largest);
  size_t end = 0;
  const bool searched = SearchWindows(
      tail, pattern,
      [&](size_t from, size_t to) {
        return ReadAt(file, tailStart + static_cast<int64_t>(from), tail.data() + from, to - from);
      },
      &end);
  if (!searched) return false;
  if (end != 0) *position = tailStart + static_cast<int64_t>(end);
  return file.Seek(0, SignedFile::Origin::start);
}

int64_t BlockStart(SignedFile& file, const TextFileSigner& signer) {
  int64_t position = 0;
  if (!FindInTail(file, signer.beginLine, &position)) {
    TraceError(E_INVALIDARG_CODE, "the tail of the file cannot be searched");
    return -1;
  }
  if (position != 0) return position - static_cast<int64_t>(signer.beginLine.size());
  return file.Size();
}

bool EnsureLine(SignedFile& file, std::string_view line) {
  int64_t position = 0;
  if (!FindInTail(file, line, &position)) return false;
  if (position == 0) {
    ClearLastError();
    size_t written = 0;
    if (!file.Seek(0, SignedFile::Origin::end) ||
        !file.WriteExact(line.data(), line.size(), &written)) {
      const uint32_t err = GetLastErrorCode();
      TraceErrno(err != 0 ? static_cast<int>(err) : EIO, "cannot append a marker line");
      return false;
    }
  }
  return file.Seek(0, SignedFile::Origin::start);
}

bool FindBlockExtent(SignedFile& file, const TextFileSigner& signer, BlockExtent* extent) {
  *extent = BlockExtent();
  const int64_t size = file.Size();
  int64_t beginEnd = 0;
  if (size < 0) return false;
  if (!FindInTail(file, signer.beginLine, &beginEnd)) {
    TraceError(E_INVALIDARG_CODE, "the tail of the file cannot be searched");
    return false;
  }
  extent->size = extent->start = extent->end = size;
  if (beginEnd == 0) return true;
  extent->found = true;
  extent->start = beginEnd - static_cast<int64_t>(signer.beginLine.size());
  // The begin line stands in the searched tail, so what follows it is small.
  std::string rest(static_cast<size_t>(size - beginEnd), '\0');
  if (!rest.empty() && !ReadAt(file, beginEnd, rest.data(), rest.size())) return false;
  const size_t endLine = rest.find(signer.endLine);
  if (endLine != std::string::npos) {
    extent->end = beginEnd + static_cast<int64_t>(endLine + signer.endLine.size());
  }
  return file.Seek(0, SignedFile::Origin::start);
}

bool BlockWouldBeFound(SignedFile& file, const TextFileSigner& signer, int64_t keepUpTo,
                       std::string_view appended, int64_t textStart) {
  const int64_t newSize = keepUpTo + static_cast<int64_t>(appended.size());
  const size_t tailLength = static_cast<size_t>(std::min<int64_t>(newSize, kTailSearchLimit));
  std::string future(tailLength, '\0');
  const size_t fromFile = tailLength > appended.size() ? tailLength - appended.size() : 0;
  if (fromFile > 0 && !ReadAt(file, keepUpTo - static_cast<int64_t>(fromFile), future.data(), fromFile)) {
    return false;
  }
  future.replace(fromFile, tailLength - fromFile, appended, appended.size() - (tailLength - fromFile));
  const uint64_t size = static_cast<uint64_t>(newSize);
  if (FindInBytes(future, size, signer.beginLine) != textStart ||
      FindInBytes(future, size, signer.endLine) != newSize) {
    TraceError(E_INVALIDARG_CODE, "a marker line in the content would hide the new block");
    return false;
  }
  return file.Seek(0, SignedFile::Origin::start);
}

bool MakeBlock(const TextFileSigner& signer, std::string_view signature, std::string* block) {
  std::string text;
  if (!EncodeBlockText(signature, signer.linePrefix, &text)) {
    block->clear();
    return false;
  }
  *block = signer.beginLine + text + signer.endLine;
  return true;
}

bool WriteBlock(SignedFile& file, const TextFileSigner& signer, std::string_view signature) {
  // Everything is framed, encoded and checked before the first change.
  std::string text;
  if (!EncodeBlockText(signature, signer.linePrefix, &text)) return false;

  BlockExtent old;
  if (!FindBlockExtent(file, signer, &old)) return false;
  if (old.kept() > 0) {
    TraceError(E_INVALIDARG_CODE, "bytes follow the end line of the block to be replaced");
    return false;
  }
  const int64_t originalSize = old.size;
  // An earlier block is replaced from its text on; its begin line stays.
  // Without one the begin line is appended after the content.
  const int64_t beginSize = static_cast<int64_t>(signer.beginLine.size());
  std::string tail;
  if (!old.found) tail = signer.beginLine;
  tail += text;
  tail += signer.endLine;
  const int64_t writeAt = old.found ? old.start + beginSize : originalSize;
  const int64_t textStart = old.found ? writeAt : originalSize + beginSize;
  const int64_t newSize = writeAt + static_cast<int64_t>(tail.size());
  if (!BlockWouldBeFound(file, signer, writeAt, tail, textStart)) return false;
  // A file-size limit refuses the block before anything changes.
  if (!file.MayGrowTo(newSize)) return false;

  // The earlier tail is what the write overwrites in place; it is at most the
  // searched 32768 bytes.
  std::string saved(static_cast<size_t>(originalSize - writeAt), '\0');
  if (!saved.empty() && !ReadAt(file, writeAt, saved.data(), saved.size())) return false;

  size_t written = 0;
  if (newSize >= originalSize) {
    // Over the old text and end line and on: until the new end line is
    // complete the old one stands last, or the block reads as cut short.
    if (!WriteAt(file, writeAt, tail, &written)) {
      PutBackTail(file, writeAt, saved, written, originalSize);
      return false;
    }
    return file.Seek(0, SignedFile::Origin::start);
  }
  // A shorter block: a new end line written over the old text would leave
  // old bytes behind it, which a run killed before the cut would take for
  // the user's. So the text goes first, the cut follows, the end line last.
  const std::string_view newText = std::string_view(tail).substr(0, tail.size() - signer.endLine.size());
  const int64_t textEnd = writeAt + static_cast<int64_t>(newText.size());
  if (!WriteAt(file, writeAt, newText, &written)) {
    PutBackTail(file, writeAt, saved, written, originalSize);
    return false;
  }
  if (!TruncateAt(file, textEnd) || !WriteAt(file, textEnd, signer.endLine, &written)) {
    PutBackTail(file, writeAt, saved, saved.size(), originalSize);
    return false;
  }
  return file.Seek(0, SignedFile::Origin::start);
}

bool ReadBlock(SignedFile& file, const TextFileSigner& signer, int64_t* contentLength,
               std::string* signature) {
  *contentLength = 0;
  signature->clear();
  const int64_t blockStart = BlockStart(file, signer);
  if (blockStart < 0) return false;
  return ReadBlockAt(file, signer, blockStart + static_cast<int64_t>(signer.beginLine.size()),
                     contentLength, signature);
}

bool ReadBlockAt(SignedFile& file, const TextFileSigner& signer, int64_t beginEnd,
                 int64_t* contentLength, std::string* signature) {
  *contentLength = 0;
  signature->clear();
  const int64_t blockStart = beginEnd - static_cast<int64_t>(signer.beginLine.size());
  if (blockStart < 0) return false;
  const int64_t textStart = blockStart + static_cast<int64_t>(signer.beginLine.size());
  if (!file.Seek(textStart, SignedFile::Origin::start)) return false;

  int64_t endLineEnd = 0;
  if (!FindInTail(file, signer.endLine, &endLineEnd)) {
    TraceError(E_INVALIDARG_CODE, "the tail of the file cannot be searched for the end line");
    return false;
  }
  if (endLineEnd == 0) return false;
  const int64_t textEnd = endLineEnd - static_cast<int64_t>(signer.endLine.size());
  if (textEnd == 0 || textEnd <= textStart) return false;
  if (textEnd - textStart >= static_cast<int64_t>(kReadTextLimit)) return false;

  std::string text(static_cast<size_t>(textEnd - textStart), '\0');
  if (!ReadAt(file, textStart, text.data(), text.size())) return false;

  const std::string_view prefix = signer.linePrefix;
  if (!prefix.empty()) {
    // The first line's prefix is taken off unseen; the others join the lines.
    text.erase(0, std::min(prefix.size(), text.size()));
    const std::string separator = std::string(kLineEnd) + std::string(prefix);
    std::string joined;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos;) {
      joined.append(text, start, at - start);
      start = at + separator.size();
    }
    joined.append(text, start);
    text = std::move(joined);
  }
  const size_t lastLineEnd = text.rfind(kLineEnd);
  if (lastLineEnd == std::string::npos) return false;
  text.resize(lastLineEnd);

  std::string framed;
  if (!Base64Decode(text, &framed) || framed.size() < 4) return false;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(framed[static_cast<size_t>(i)]);
  if (n > framed.size() - 4) return false;

  // The end line must be the file's last bytes.
  const int64_t size = file.Size();
  if (size < 0) return false;
  if (size > endLineEnd) {
    TraceError(E_INVALIDARG_CODE, "bytes follow the end line");
    return false;
  }
  if (!file.Seek(0, SignedFile::Origin::start)) return false;
  *contentLength = blockStart;
  signature->assign(framed, 4, n);
  return true;
}

}  // namespace tmrk
