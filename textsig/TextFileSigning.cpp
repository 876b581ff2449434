// The TextFileSigner operations that involve the signature itself: signing
// the content in front of any block, checking a block against it, and
// reading the signer and the extras back. The content streams from the file
// into the digest; it is never held whole.
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/SignedFile.h"
#include "base/Trace.h"
#include "base/Utf.h"
#include "certs/Certificate.h"
#include "crypto/DetachedSignature.h"
#include "crypto/DetachedVerify.h"
#include "crypto/SignatureReader.h"
#include "textsig/KeptBytes.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

bool HavePath(const std::string& path) {
  if (!path.empty()) return true;
  SetLastErrorCode(E_POINTER_CODE);
  TraceError(E_POINTER_CODE, "no file name");
  return false;
}

// The first `length` bytes of the open file, chunk by chunk from offset 0.
ContentSource ContentOf(SignedFile& file, int64_t length) {
  return [&file, length](const ContentSink& sink) {
    if (!file.Seek(0, SignedFile::Origin::start)) return false;
    file.SetRemaining(length > 0 ? static_cast<uint64_t>(length) : 0);
    return file.ReadChunks(sink);
  };
}

// The file as it stands without its block: the content in front of it, then
// the bytes kept after it.
ContentSource ContentAround(SignedFile& file, const BlockExtent& block) {
  if (block.kept() == 0) return ContentOf(file, block.start);
  return [&file, block](const ContentSink& sink) {
    if (block.start > 0 && !ContentOf(file, block.start)(sink)) return false;
    if (!file.Seek(block.end, SignedFile::Origin::start)) return false;
    file.SetRemaining(static_cast<uint64_t>(block.kept()));
    return file.ReadChunks(sink);
  };
}

// The new block, when the old one (with bytes kept after it) has yet to be
// taken out, must be the one a tail search will find behind the kept bytes.
bool NewBlockFitsBehindKeptBytes(SignedFile& file, const TextFileSigner& signer, const BlockExtent& block,
                                 const std::string& newBlock) {
  std::string future(static_cast<size_t>(block.kept()), '\0');
  size_t read = 0;
  if (!file.Seek(block.end, SignedFile::Origin::start) || !file.ReadExact(future.data(), future.size(), &read)) {
    return false;
  }
  const int64_t textStart = block.start + static_cast<int64_t>(future.size() + signer.beginLine.size());
  future += newBlock;
  return BlockWouldBeFound(file, signer, block.start, future, textStart);
}

// Reads the block back and holds it against what was written.
bool BlockReadsBack(SignedFile& file, const TextFileSigner& signer, std::string_view signature) {
  int64_t contentLength = 0;
  std::string read;
  return ReadBlock(file, signer, &contentLength, &read) && read == signature;
}

// The block whose begin line ends at beginEnd, and the signature in it, read
// once: the signer, the extras, and the label and time out of the time text.
bool ReadSignatureAt(SignedFile& file, const TextFileSigner& signer, int64_t beginEnd,
                     int64_t* contentLength, Certificate* certificate, SignatureExtras* extras,
                     std::string* label, int64_t* time) {
  std::string signature;
  if (!ReadBlockAt(file, signer, beginEnd, contentLength, &signature) ||
      !ReadSignature(signature, certificate, extras)) {
    return false;
  }
  std::u16string label16;
  ParseSigningTime(extras->timeText, &label16, time);
  // A label that is not well-formed UTF-16 (only a foreign signature can
  // carry one) cannot be shown; it reads as empty.
  if (!Utf16ToUtf8(label16, label)) label->clear();
  return true;
}

}  // namespace

bool TextFileSigner::SignFile(const std::string& path, const Certificate& certificate,
                              const std::string& comment, const std::string& label, int64_t time,
                              bool force, bool* readBack) const {
  *readBack = false;
  if (!HavePath(path)) return false;
  SignatureExtras extras;
  std::u16string label16;
  if (!Utf8ToUtf16(comment, &extras.comment) || !Utf8ToUtf16(label, &label16)) {
    SetLastErrorCode(E_INVALIDARG_CODE);
    TraceError(E_INVALIDARG_CODE, "the comment or the time-source label is not UTF-8");
    return false;
  }
  FormatSigningTime(time, label16, &extras.timeText);

  SignedFile file;
  if (!file.Open(path, true, force)) return false;
  InterruptedMove settled = InterruptedMove::none;
  BlockExtent block;
  if (!SettleInterruptedMove(file, *this, &settled) || !FindBlockExtent(file, *this, &block)) {
    TraceError(E_FAIL_CODE, "cannot find where the signed content ends");
    return false;
  }
  std::string signature;
  // Apart from settling what a killed run left, the file is untouched until
  // the block is taken out or written: every failure up to there leaves it.
  if (!SignDetached(certificate, extras, ContentAround(file, block), &signature)) return false;
  bool written = false;
  if (block.kept() == 0) {
    written = WriteBlock(file, *this, signature);
  } else {
    std::string newBlock;
    written = MakeBlock(*this, signature, &newBlock) &&
              NewBlockFitsBehindKeptBytes(file, *this, block, newBlock) &&
              TakeBlockOut(file, *this, block,
                           block.start + block.kept() + static_cast<int64_t>(newBlock.size())) &&
              WriteBlock(file, *this, signature);
  }
  // Read before the lock goes, so that no other run's block is taken for ours.
  *readBack = written && BlockReadsBack(file, *this, signature);
  // A file that force made writable must be read-only again, or the signing
  // is not complete.
  const bool closed = file.Close();
  return written && closed;
}

bool TextFileSigner::VerifyFile(const std::string& path, bool* valid) const {
  SignatureCheck check;
  const bool checked = CheckSignature(path, &check);
  *valid = check.valid;
  return checked && check.trusted;
}

bool TextFileSigner::ReadSignatureDetails(const std::string& path, Certificate* certificate,
                                          SignatureExtras* extras, std::string* label,
                                          int64_t* time) const {
  *extras = SignatureExtras();
  label->clear();
  *time = 0;
  if (!HavePath(path)) return false;
  SignedFile file;
  int64_t beginEnd = 0;
  int64_t contentLength = 0;
  return file.Open(path, false, false) && FindInTail(file, beginLine, &beginEnd) &&
         beginEnd != 0 &&
         ReadSignatureAt(file, *this, beginEnd, &contentLength, certificate, extras, label, time);
}

bool TextFileSigner::CheckSignature(const std::string& path, SignatureCheck* check) const {
  check->found = check->valid = check->trusted = check->detailsRead = false;
  check->signer.context.reset();
  check->extras = SignatureExtras();
  check->label.clear();
  check->time = 0;
  if (!HavePath(path)) return false;
  SignedFile file;
  int64_t beginEnd = 0;
  if (!file.Open(path, false, false) || !FindInTail(file, beginLine, &beginEnd)) return false;
  check->found = beginEnd != 0;
  int64_t contentLength = 0;
  if (!check->found || !ReadSignatureAt(file, *this, beginEnd, &contentLength, &check->signer,
                                        &check->extras, &check->label, &check->time)) {
    return true;
  }
  check->detailsRead = true;
  check->trusted = VerifyReadSignature(ContentOf(file, contentLength), check->signer,
                                       check->extras, &check->valid);
  return true;
}

}  // namespace tmrk
