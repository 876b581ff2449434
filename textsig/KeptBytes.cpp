#include "textsig/KeptBytes.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "textsig/Base64.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBeginText = "-----BEGIN-MOVED-BYTES-----";
constexpr std::string_view kEndText = "-----END-MOVED-BYTES-----";

struct RecordTexts {
  std::string begin;
  std::string end;
  std::string prefix;
};

RecordTexts TextsOf(const TextFileSigner& signer) {
  const std::string& prefix = signer.linePrefix;
  return {std::string(kLineEnd) + prefix + std::string(kBeginText) + std::string(kLineEnd),
          prefix + std::string(kEndText), prefix};
}

std::string FieldsOf(int64_t at, int64_t block, int64_t bytes) {
  char text[96];
  std::snprintf(text, sizeof text, "at %lld block %lld bytes %lld", static_cast<long long>(at),
                static_cast<long long>(block), static_cast<long long>(bytes));
  return text;
}

std::string RecordOf(const RecordTexts& texts, std::string_view old, int64_t at, int64_t block) {
  std::string record = texts.begin;
  AppendPrefixedLines(Base64EncodeLines(old), texts.prefix, &record);
  record += texts.prefix + FieldsOf(at, block, static_cast<int64_t>(old.size()));
  record += kLineEnd;
  record += texts.end;
  return record;
}

// The largest record: the bytes from a begin line found in the searched tail
// to the end of the file are at most that tail.
size_t LargestRecord(const RecordTexts& texts) {
  const size_t base64 = (kTailSearchLimit + 2) / 3 * 4;
  const size_t lines = (base64 + kBase64LineLength - 1) / kBase64LineLength;
  return texts.begin.size() + lines * (texts.prefix.size() + kBase64LineLength + kLineEnd.size()) +
         texts.prefix.size() + 96 + kLineEnd.size() + texts.end.size();
}

bool ReadAt(SignedFile& file, int64_t offset, std::string* bytes) {
  size_t read = 0;
  return file.Seek(offset, SignedFile::Origin::start) && file.ReadExact(bytes->data(), bytes->size(), &read);
}

bool WriteAt(SignedFile& file, int64_t offset, std::string_view bytes) {
  size_t written = 0;
  return file.Seek(offset, SignedFile::Origin::start) && file.WriteExact(bytes.data(), bytes.size(), &written);
}

bool CutAt(SignedFile& file, int64_t length) {
  return file.Seek(length, SignedFile::Origin::start) && file.TruncateHere();
}

bool IsRecordLineChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == ' ';
}

// Text that can only be the start of a record's lines: whole lines of the
// prefix and base64 or field characters, then a part of such a line or of the
// end line. Cutting it off takes nothing but comment lines.
bool IsStartOfRecordLines(std::string_view text, const RecordTexts& texts) {
  const auto isLineText = [&texts](std::string_view line, bool whole) {
    const size_t prefixPart = std::min(line.size(), texts.prefix.size());
    if (whole && line.size() < texts.prefix.size()) return false;
    if (line.compare(0, prefixPart, texts.prefix, 0, prefixPart) != 0) return false;
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(prefixPart), line.end(), IsRecordLineChar);
  };
  for (;;) {
    const size_t lineEnd = text.find(kLineEnd);
    if (lineEnd == std::string_view::npos) break;
    if (!isLineText(text.substr(0, lineEnd), true)) return false;
    text.remove_prefix(lineEnd + kLineEnd.size());
  }
  // The last line, cut anywhere, even between its CR and LF.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return isLineText(text, false) || texts.end.compare(0, text.size(), text) == 0;
}

// Reads the fields line "at S block B bytes L" exactly.
bool ParseFields(std::string_view line, int64_t* at, int64_t* block, int64_t* bytes) {
  long long a = -1, b = -1, l = -1;
  int used = 0;
  const std::string copy(line);
  if (std::sscanf(copy.c_str(), "at %lld block %lld bytes %lld%n", &a, &b, &l, &used) != 3 ||
      static_cast<size_t>(used) != copy.size() || a < 0 || b <= 0 || l <= b) {
    return false;
  }
  if (FieldsOf(a, b, l) != copy) return false;  // one text per record: no signs, no leading zeros
  *at = a;
  *block = b;
  *bytes = l;
  return true;
}

struct Record {
  int64_t start = 0;  // file offset of the record's first byte
  bool complete = false;
  int64_t at = 0;     // where the block started
  int64_t block = 0;  // its length
  std::string old;    // the bytes from `at` to the record, as they were
};

// A complete record's lines between its begin and end lines, decoded; false
// when they are not exactly what RecordOf writes.
bool ReadCompleteRecord(std::string_view lines, const RecordTexts& texts, Record* record) {
  if (lines.size() < kLineEnd.size() || lines.substr(lines.size() - kLineEnd.size()) != kLineEnd) return false;
  lines.remove_suffix(kLineEnd.size());
  const size_t fieldsStart = lines.rfind(kLineEnd);
  const size_t fieldsLine = fieldsStart == std::string_view::npos ? 0 : fieldsStart + kLineEnd.size();
  std::string_view fields = lines.substr(fieldsLine);
  if (fields.substr(0, texts.prefix.size()) != texts.prefix) return false;
  fields.remove_prefix(texts.prefix.size());
  int64_t bytes = 0;
  if (!ParseFields(fields, &record->at, &record->block, &bytes)) return false;
  std::string base64;
  for (std::string_view rest = lines.substr(0, fieldsLine); !rest.empty();) {
    const size_t lineEnd = rest.find(kLineEnd);
    if (lineEnd == std::string_view::npos || rest.substr(0, texts.prefix.size()) != texts.prefix) return false;
    base64.append(rest.substr(texts.prefix.size(), lineEnd - texts.prefix.size()));
    rest.remove_prefix(lineEnd + kLineEnd.size());
  }
  return Base64Decode(base64, &record->old) && static_cast<int64_t>(record->old.size()) == bytes &&
         record->at + bytes == record->start && RecordOf(texts, record->old, record->at, record->block) ==
                                                     std::string(texts.begin) + std::string(lines) +
                                                         std::string(kLineEnd) + texts.end;
}

// The record at the end of the file, if there is one of ours.
bool FindRecord(SignedFile& file, const RecordTexts& texts, Record* record, bool* found) {
  *found = false;
  const int64_t size = file.Size();
  if (size < 0) return false;
  std::string tail(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(LargestRecord(texts)))), '\0');
  if (!ReadAt(file, size - static_cast<int64_t>(tail.size()), &tail)) return false;
  const size_t begin = tail.rfind(texts.begin);
  if (begin == std::string::npos) return file.Seek(0, SignedFile::Origin::start);
  record->start = size - static_cast<int64_t>(tail.size() - begin);
  const std::string_view after = std::string_view(tail).substr(begin + texts.begin.size());
  const bool ended = after.size() >= texts.end.size() && after.substr(after.size() - texts.end.size()) == texts.end;
  if (ended && ReadCompleteRecord(after.substr(0, after.size() - texts.end.size()), texts, record)) {
    record->complete = true;
    *found = true;
  } else {
    // A record that stands complete yet does not read is not ours.
    *found = !ended && IsStartOfRecordLines(after, texts);
  }
  return file.Seek(0, SignedFile::Origin::start);
}

}  // namespace

bool TakeBlockOut(SignedFile& file, const TextFileSigner& signer, const BlockExtent& block,
                  int64_t laterSize) {
  if (!block.found) return false;
  if (block.kept() == 0) return CutAt(file, block.start) && file.Seek(0, SignedFile::Origin::start);
  const RecordTexts texts = TextsOf(signer);
  std::string old(static_cast<size_t>(block.size - block.start), '\0');
  if (!ReadAt(file, block.start, &old)) return false;
  const std::string record = RecordOf(texts, old, block.start, block.end - block.start);
  const int64_t recordEnd = block.size + static_cast<int64_t>(record.size());
  if (!file.MayGrowTo(std::max(recordEnd, laterSize))) return false;
  if (!WriteAt(file, block.size, record)) {
    const LastError failure = GetLastErrorInfo();
    // Nothing of the user's was touched yet: the file goes back as it was.
    if (!CutAt(file, block.size)) TraceError(0, "a record cut short stays at the end of the file");
    SetLastErrorInfo(failure.code, failure.text);
    return false;
  }
  // The record must be on the disk before user bytes are overwritten, and
  // the moved bytes before the record goes with the cut.
  const std::string_view kept = std::string_view(old).substr(static_cast<size_t>(block.end - block.start));
  return file.Sync() && WriteAt(file, block.start, kept) && file.Sync() &&
         CutAt(file, block.start + block.kept()) && file.Seek(0, SignedFile::Origin::start);
}

bool SettleInterruptedMove(SignedFile& file, const TextFileSigner& signer, InterruptedMove* outcome) {
  *outcome = InterruptedMove::none;
  const RecordTexts texts = TextsOf(signer);
  Record record;
  bool found = false;
  if (!FindRecord(file, texts, &record, &found)) return false;
  if (!found) return true;
  if (!record.complete) {
    if (!CutAt(file, record.start)) return false;
    *outcome = InterruptedMove::undone;
    return file.Seek(0, SignedFile::Origin::start);
  }
  // The file between the block's start and the record must be the recorded
  // bytes with a first part of the kept bytes written over them: then every
  // kept byte is in plain text in the file, and the block is what was there.
  const std::string_view old = record.old;
  const std::string_view block = old.substr(0, static_cast<size_t>(record.block));
  const std::string_view kept = old.substr(static_cast<size_t>(record.block));
  size_t endLine = block.find(signer.endLine, signer.beginLine.size());
  const bool blockShaped = block.substr(0, signer.beginLine.size()) == signer.beginLine &&
                           endLine != std::string_view::npos && endLine + signer.endLine.size() == block.size();
  const auto refuse = [](const char* why) {
    SetLastErrorInfo(E_INVALIDARG_CODE, why);
    TraceError(E_INVALIDARG_CODE, why);
    return false;
  };
  if (!blockShaped) return refuse("The file ends with a record of moved bytes that holds no signature block");
  std::string now(old.size(), '\0');
  if (!ReadAt(file, record.at, &now)) return false;
  const size_t written = static_cast<size_t>(
      std::mismatch(kept.begin(), kept.end(), now.begin()).first - kept.begin());
  if (std::string_view(now).substr(written) != old.substr(written)) {
    return refuse("The file ends with a record of moved bytes that does not match the file");
  }
  if (!WriteAt(file, record.at, kept) || !file.Sync() ||
      !CutAt(file, record.at + static_cast<int64_t>(kept.size()))) {
    return false;
  }
  *outcome = InterruptedMove::finished;
  return file.Seek(0, SignedFile::Origin::start);
}

std::string MoveRecordFor(const TextFileSigner& signer, std::string_view old, int64_t at, int64_t blockLength) {
  return RecordOf(TextsOf(signer), old, at, blockLength);
}

bool EndsWithMoveRecord(SignedFile& file, const TextFileSigner& signer, bool* found) {
  Record record;
  return FindRecord(file, TextsOf(signer), &record, found);
}

}  // namespace tmrk
