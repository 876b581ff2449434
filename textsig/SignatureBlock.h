// The signature block at the end of a signed text file, after the signed
// content:
//
//   CR LF marker "-----BEGIN-SIGNATURE-----" CR LF        (beginLine)
//   marker " " up to 64 base64 characters CR LF           (linePrefix, one or more)
//   marker " " "-----END-SIGNATURE-----"                  (endLine, the last bytes)
//
// The base64 lines carry the detached signature framed by its length as four
// bytes little-endian. The texts come from a TextFileSigner; these operations
// work on a file it opened. Only the last 32768 bytes of a file are searched,
// and nothing here holds the content in memory: the tail and the block are
// all that is ever read.
//
// Every operation leaves the file open for the caller and its position at 0
// when it succeeds; failures go to the debug trace only where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/SignedFile.h"

namespace tmrk {

class TextFileSigner;

inline constexpr size_t kTailSearchLimit = 32768;
inline constexpr size_t kFirstSearchWindow = 2048;
inline constexpr size_t kMaxFramedSignature = 4096;  // length prefix included
inline constexpr size_t kMaxWrittenText = 4094;      // base64 with its line ends, no prefixes
inline constexpr size_t kReadTextLimit = 4096;       // prefixed base64 lines must be shorter

// Looks for pattern in windows of the last 2048, 4096, ... bytes, up to the
// last 32768 (each capped at the file size); in the smallest window that holds
// it, the match starting nearest the window's start wins. position is the
// offset just past that match, 0 when there is none. An empty file fails with
// E_UNEXPECTED in the trace.
[[nodiscard]] bool FindInTail(SignedFile& file, std::string_view pattern, int64_t* position);

// The length of the signed content: the offset of the begin line's opening
// CR LF, or the file size when there is no block. -1 on failure (E_INVALIDARG).
[[nodiscard]] int64_t BlockStart(SignedFile& file, const TextFileSigner& signer);

// Where the block stands: from the CR LF that opens its begin line to just
// past the first end line after it. The bytes after the end line are the
// user's, added after signing, and are kept. A begin line with no end line
// after it (a block cut short) runs to the end of the file. Without a block,
// start and end are the file size.
struct BlockExtent {
  bool found = false;
  int64_t start = 0;
  int64_t end = 0;
  int64_t size = 0;  // of the whole file
  int64_t kept() const { return size - end; }
};
[[nodiscard]] bool FindBlockExtent(SignedFile& file, const TextFileSigner& signer, BlockExtent* extent);

// Whether a file made of its first keepUpTo bytes followed by `appended`
// would show its block where it is meant to be: the begin line ending at
// textStart and the end line as the last bytes. A marker line in the content
// near its end could otherwise hide the block. Fails (E_INVALIDARG) when not.
[[nodiscard]] bool BlockWouldBeFound(SignedFile& file, const TextFileSigner& signer, int64_t keepUpTo,
                                     std::string_view appended, int64_t textStart);

// Appends line at the end of the file unless the tail already holds it.
[[nodiscard]] bool EnsureLine(SignedFile& file, std::string_view line);

// The whole block for signature (begin line, prefixed base64 lines, end
// line); false when the signature is too large to be written or read back.
[[nodiscard]] bool MakeBlock(const TextFileSigner& signer, std::string_view signature, std::string* block);

// Writes the block for signature at the end of the file (open for update), in
// place of any block already there; the content in front is never written.
// Fails, leaving the file byte for byte as it was, when the signature is too
// large to frame or encode or its prefixed lines too long for ReadBlock
// (4096 bytes or more), when a write fails (a full disk, a file size
// limit), when the block would not be the one the tail search finds
// (E_INVALIDARG), for example behind an end line that stands in the content,
// or when bytes follow the old block's end line (E_INVALIDARG): they are the
// user's and must be moved out of the way first (TakeBlockOut).
//
// A kill at any point leaves a file whose content is intact and whose block
// a later run reads as damaged or cut short, never as holding bytes of the
// user's: a shorter block is written without its end line, the file cut
// after it, and the end line appended last.
[[nodiscard]] bool WriteBlock(SignedFile& file, const TextFileSigner& signer,
                              std::string_view signature);

// Reads a well-formed block: contentLength is where the begin line starts and
// signature the bytes that the length prefix announces. Fails for anything else; bytes after the end
// line and a failed search for it trace E_INVALIDARG.
[[nodiscard]] bool ReadBlock(SignedFile& file, const TextFileSigner& signer, int64_t* contentLength,
                             std::string* signature);

// ReadBlock for a block whose begin line a search already found: beginEnd is
// the position FindInTail gave for the begin line.
[[nodiscard]] bool ReadBlockAt(SignedFile& file, const TextFileSigner& signer, int64_t beginEnd,
                               int64_t* contentLength, std::string* signature);

}  // namespace tmrk
