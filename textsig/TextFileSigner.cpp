#include "textsig/TextFileSigner.h"

#include "base/ResultCodes.h"
#include "base/SignedFile.h"
#include "base/Trace.h"
#include "textsig/KeptBytes.h"
#include "textsig/SignatureBlock.h"

namespace tmrk {
namespace {

std::string MarkerOf(const std::optional<std::string>& marker) {
  return marker.value_or(TextFileSigner::kDefaultMarker);
}

// The begin line has no space between marker and text; its CR LF in front
// starts it on a line of its own even after content without a final line end.
std::string MakeBeginLine(const std::optional<std::string>& marker,
                          const std::optional<std::string>& beginText) {
  return "\r\n" + MarkerOf(marker) + beginText.value_or(TextFileSigner::kDefaultBeginText) + "\r\n";
}

std::string MakeLinePrefix(const std::optional<std::string>& marker) {
  const std::string m = MarkerOf(marker);
  return m.empty() ? m : m + " ";
}

bool CheckPath(const std::string& path) {
  if (!path.empty()) return true;
  TraceError(E_POINTER_CODE, "no file name");
  return false;
}

}  // namespace

TextFileSigner::TextFileSigner(const std::optional<std::string>& marker,
                               const std::optional<std::string>& beginText,
                               const std::optional<std::string>& endText)
    : beginLine(MakeBeginLine(marker, beginText)),
      endLine(MakeLinePrefix(marker) + endText.value_or(kDefaultEndText)),
      linePrefix(MakeLinePrefix(marker)) {}

bool TextFileSigner::HasSignature(const std::string& path, bool* found,
                                  std::chrono::milliseconds lockWait) const {
  *found = false;
  if (!CheckPath(path)) return false;
  SignedFile file;
  if (!file.Open(path, false, false, lockWait)) return false;
  int64_t position = 0;
  if (!FindInTail(file, beginLine, &position)) return false;
  *found = position != 0;
  return *found || EndsWithMoveRecord(file, *this, found);
}

bool TextFileSigner::RemoveSignature(const std::string& path, bool force) const {
  if (!CheckPath(path)) return false;
  SignedFile file;
  if (!file.Open(path, true, force)) return false;
  InterruptedMove settled = InterruptedMove::none;
  BlockExtent block;
  if (!SettleInterruptedMove(file, *this, &settled) || !FindBlockExtent(file, *this, &block)) return false;
  const bool removed =
      block.found ? TakeBlockOut(file, *this, block, 0) : settled == InterruptedMove::finished;
  // A file that force made writable must be read-only again, or the removal
  // is not complete.
  const bool closed = file.Close();
  return removed && closed;
}

}  // namespace tmrk
