// Kept bytes: what a user added after a block's end line belongs to them.
// Taking the block out means moving those bytes down over it, a rewrite of
// user bytes, so the move is recorded first and a run killed at any point
// leaves a file that the next sign or remove settles without losing a byte.
//
// The record is appended at the end of the file, in marker-led lines so that
// a script stays runnable:
//
//   CR LF prefix "-----BEGIN-MOVED-BYTES-----" CR LF
//   prefix base64 line CR LF ...     the bytes from the block's start to the
//                                    end of the file, as they were
//   prefix "at S block B bytes L" CR LF
//   prefix "-----END-MOVED-BYTES-----"
//
// S is where the block starts, B its length and L the length of the bytes
// recorded. The states a file passes through (content C, block B, kept bytes
// K, record R):
//
//   1. C B K          the start; a later run reads it as it is
//   2. C B K R'       the record cut short: the next run cuts it off (1)
//   3. C B K R        recorded; from here the next run finishes the move
//   4. C K' R         K being written over B: every byte of K stands either
//                     at its new place or still at its old one, which the
//                     record lets the next run check before finishing
//   5. C K            the file cut after K: done; the record goes with the cut
//
// A sign then appends its new block to C K, where a kill leaves a block cut
// short, which the next run cuts at its begin line.
//
// A kill tears a write only between two pages. Should that fall inside the
// record's first line (or a new block's begin line), the torn line cannot be
// told from the user's own text and stays as if it were theirs: no byte is
// lost, a line of dashes is left over.
//
// Nothing is taken from the record but the bytes that are also in the file
// in plain text (checked byte for byte), so a record planted in a file
// cannot make a run write bytes the file's reader never saw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/SignedFile.h"
#include "textsig/SignatureBlock.h"

namespace tmrk {

class TextFileSigner;

// Takes the block out of the file (open for update) and keeps what follows
// it; without kept bytes the file is simply cut at the block. laterSize is
// the size the file must reach afterwards (a new block), checked with the
// record's own room against the file-size limit before anything changes.
// A failed append of the record leaves the file as it was; a later failure
// leaves it in a state the next run settles.
[[nodiscard]] bool TakeBlockOut(SignedFile& file, const TextFileSigner& signer, const BlockExtent& block,
                                int64_t laterSize);

enum class InterruptedMove {
  none,      // the file does not end with a record of ours
  undone,    // a record cut short was cut off: the move had not begun
  finished,  // the move was finished: the block is out, the kept bytes down
};

// Settles what a killed run left at the end of the file (open for update).
// Fails, changing nothing, when a complete record does not match the file
// (E_INVALIDARG): its bytes were changed since.
[[nodiscard]] bool SettleInterruptedMove(SignedFile& file, const TextFileSigner& signer,
                                         InterruptedMove* outcome);

// The record TakeBlockOut appends for the bytes `old` that start with the
// block (blockLength bytes) at file offset `at`.
std::string MoveRecordFor(const TextFileSigner& signer, std::string_view old, int64_t at, int64_t blockLength);

// Whether the file ends with a record (complete or cut short) that a sign or
// remove would settle.
[[nodiscard]] bool EndsWithMoveRecord(SignedFile& file, const TextFileSigner& signer, bool* found);

}  // namespace tmrk
