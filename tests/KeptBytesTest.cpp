// The move of kept bytes over a block, stopped at every byte: each state a
// killed run can leave must be settled by the next run into the content
// followed by the kept bytes, byte for byte.
#include "textsig/KeptBytes.h"

#include <gtest/gtest.h>

#include "base/LastError.h"
#include "tests/TestSupport.h"
#include "textsig/SignatureBlock.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string BlockOf(const TextFileSigner& signer, size_t lines) {
  std::string block = signer.beginLine;
  for (size_t i = 0; i < lines; ++i) block += signer.linePrefix + std::string(64, 'Q') + "\r\n";
  return block + signer.endLine;
}

// What the next run makes of a state: the file after a remove.
std::string Removed(const std::string& path, const TextFileSigner& signer, bool* removed) {
  *removed = signer.RemoveSignature(path, false);
  return ReadFile(path);
}

TEST(KeptBytes, EveryStateOfAKilledMoveSettles) {
  const TextFileSigner signer;
  const std::string content = "@echo off\r\necho one\r\n";
  struct Case {
    const char* name;
    size_t blockLines;
    std::string kept;
  } cases[] = {
      {"kept bytes shorter than the block", 3, "echo two\r\n"},
      {"kept bytes longer than the block", 1, std::string(300, 'k') + "\r\n"},
      {"one kept byte", 2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = BlockOf(signer, c.blockLines);
    const std::string old = block + c.kept;
    const int64_t at = static_cast<int64_t>(content.size());
    const std::string record = MoveRecordFor(signer, old, at, static_cast<int64_t>(block.size()));
    struct State {
      std::string name;
      std::string bytes;
      std::string settled;
    };
    std::vector<State> states;
    // The record being appended, cut after every byte. A kill tears a write
    // only between two pages; should that fall inside the record's first
    // line, the torn line cannot be told from the user's text and is kept
    // with it: nothing is lost, a line of dashes stays.
    const size_t firstLine = record.find("\r\n", 2) + 2;
    for (size_t n = 0; n <= record.size(); ++n) {
      const std::string torn = n > 0 && n < firstLine ? record.substr(0, n) : "";
      states.push_back({"record " + std::to_string(n), content + old + record.substr(0, n), content + c.kept + torn});
    }
    // The kept bytes being written over the block, cut after every byte.
    for (size_t n = 0; n <= c.kept.size(); ++n) {
      std::string region = old;
      region.replace(0, n, c.kept.substr(0, n));
      states.push_back({"kept " + std::to_string(n), content + region + record, content + c.kept});
    }
    for (const State& state : states) {
      SCOPED_TRACE(state.name);
      TempDir dir;
      WriteFile(dir.File("f"), state.bytes);
      bool found = false;
      ASSERT_TRUE(signer.HasSignature(dir.File("f"), &found));
      EXPECT_TRUE(found);
      bool removed = false;
      EXPECT_EQ(Removed(dir.File("f"), signer, &removed), state.settled);
      EXPECT_TRUE(removed);
    }
  }
}

// A record that someone put at the end of a file must not make a run write
// bytes that are not in the file in plain text, nor cut lines that are not a
// record's.
TEST(KeptBytes, PlantedRecordsAreRefusedOrLeftAlone) {
  const TextFileSigner signer;
  const std::string content = "echo safe\r\n";
  const std::string block = BlockOf(signer, 2);
  const std::string kept = "echo kept\r\n";
  const int64_t at = static_cast<int64_t>(content.size());
  const std::string hidden = MoveRecordFor(signer, block + "rm -rf ~/\r\n", at, static_cast<int64_t>(block.size()));
  const std::string notABlock = MoveRecordFor(signer, content + kept, 0, 4);
  const std::string recordBegin = "\r\n;;; -----BEGIN-MOVED-BYTES-----\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool removed;
    std::string after;  // when removed; else the reason given
  } cases[] = {
      // The recorded kept bytes are not those in the file: nothing changes.
      {"hidden bytes", content + block + kept + hidden, false, "does not match the file"},
      // A record of something that is no block: no block is taken out.
      {"no block recorded", content + kept + notABlock, false, "holds no signature block"},
      // User text after a record's first line is the user's: kept.
      {"text after a begin line", content + block + kept + recordBegin + "echo still mine\r\n", true,
       content + kept + recordBegin + "echo still mine\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("f"), c.bytes);
    bool removed = true;
    const std::string after = Removed(dir.File("f"), signer, &removed);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(after, c.removed ? c.after : c.bytes);
    if (!c.removed) {
      EXPECT_NE(GetLastErrorInfo().text.find(c.after), std::string::npos) << GetLastErrorInfo().text;
    }
  }
}

}  // namespace
}  // namespace tmrk
