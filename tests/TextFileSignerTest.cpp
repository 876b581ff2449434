/*
 * Tests TextFileSigner's block handling without real signatures. AddBlock writes a block with a
 * filler signature through SignedFile and WriteBlock. HasSignature, RemoveSignature and ReadBlock
 * are then checked against that block. Cases cover each marker form, unusual line endings, damaged
 * or cut-short blocks, signers with other markers, paths that cannot be answered, read-only files
 * and offsets past 4 GiB. Each case works in its own TempDir.
 */
#include "textsig/TextFileSigner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/TestSupport.h"
#include "textsig/SignatureBlock.h"

namespace tmrk {
namespace {

using test::FileMode;
using test::ReadFile;
using test::TempDir;
using test::TraceCapture;
using test::WriteFile;

// Signs path with a stand-in signature; the block layout does not depend on
// what the signature bytes mean.
void AddBlock(const std::string& path, const TextFileSigner& signer, size_t signatureSize = 700) {
  SignedFile file;
  ASSERT_TRUE(file.Open(path, true, false));
  // The signature is signatureSize copies of one byte; the tests compare only its length and
  // bytes.
  ASSERT_TRUE(WriteBlock(file, signer, std::string(signatureSize, '\x5A')));
}

TEST(TextFileSigner, RemoveGivesBackTheExactContent) {
  const std::string contents[] = {
      "x",
      "echo hi\r\n",
      "no final line end",
      "ends with CR\r",
      "LF only\nlines\n",
      std::string("\0\r\n\xff\r\n;;;\r\n", 10),
      std::string(50000, 'q'),  // block far from the start of the file
  };
  // No marker, "#" and an empty marker each run over every content.
  for (const auto& marker : {std::optional<std::string>(), std::optional<std::string>("#"),
                             std::optional<std::string>("")}) {
    const TextFileSigner signer(marker);
    for (const std::string& content : contents) {
      // The trace shows at most 20 bytes of content, so the 50000-byte case stays readable.
      SCOPED_TRACE(marker.value_or("(default)") + " / " + content.substr(0, 20));
      TempDir dir;
      WriteFile(dir.File("f"), content);
      AddBlock(dir.File("f"), signer);
      bool found = false;
      ASSERT_TRUE(signer.HasSignature(dir.File("f"), &found));
      EXPECT_TRUE(found);
      ASSERT_TRUE(signer.RemoveSignature(dir.File("f"), false));
      EXPECT_EQ(ReadFile(dir.File("f")), content);
      ASSERT_TRUE(signer.HasSignature(dir.File("f"), &found));
      EXPECT_FALSE(found);
      // With no block left, a second removal fails and must not touch the bytes.
      EXPECT_FALSE(signer.RemoveSignature(dir.File("f"), false));
      EXPECT_EQ(ReadFile(dir.File("f")), content);
    }
  }
}

// Removal takes out the block from its begin line through the first end
// line after it, however damaged its lines are; what follows the end line is
// the user's and stays. A block cut short goes to the end of the file.
TEST(TextFileSigner, RemoveTakesOutTheBlockAndKeepsWhatFollows) {
  for (const auto& marker : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const TextFileSigner signer(marker);
    const std::string content = "@echo off\r\n";
    // The hand-built blocks use the signer's own begin line, line prefix and end line, so these
    // cases follow any change to them.
    const std::string p = signer.linePrefix;
    struct Case {
      const char* name;
      std::string tail;
      std::string kept;
    } cases[] = {
        {"damaged base64", signer.beginLine + p + "!!!!not base64\r\n" + signer.endLine, ""},
        {"a line after the end line", signer.beginLine + p + "AAAA\r\n" + signer.endLine, "\r\necho more\r\n"},
        {"one byte after the end line", signer.beginLine + p + "AAAA\r\n" + signer.endLine, "x"},
        {"an end line among the kept bytes", signer.beginLine + p + "AAAA\r\n" + signer.endLine,
         "echo " + signer.endLine + "\r\n"},
        {"kept bytes larger than the block", signer.beginLine + p + "AAAA\r\n" + signer.endLine,
         std::string(20000, 'k')},
        {"begin line alone", signer.beginLine, ""},
        {"begin line as text near the end", signer.beginLine + "rem just text, no block\r\n", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (marker ? " / empty marker" : ""));
      TempDir dir;
      WriteFile(dir.File("f"), content + c.tail + c.kept);
      bool found = false;
      // HasSignature reports a block in every case, even a begin line followed only by text, so
      // finding one depends on the begin line and not on the lines after it.
      ASSERT_TRUE(signer.HasSignature(dir.File("f"), &found));
      EXPECT_TRUE(found);
      ASSERT_TRUE(signer.RemoveSignature(dir.File("f"), false));
      // The case "an end line among the kept bytes" shows removal stops at the first end line; the
      // second end line is part of what stays.
      EXPECT_EQ(ReadFile(dir.File("f")), content + c.kept);
    }
  }
}

TEST(TextFileSigner, OtherMarkerSeesNoBlock) {
  TempDir dir;
  WriteFile(dir.File("f"), "echo\r\n");
  AddBlock(dir.File("f"), TextFileSigner());
  // Written with the default marker; each other signer must neither find it nor remove it.
  const std::string signedBytes = ReadFile(dir.File("f"));
  for (const auto& marker : {std::optional<std::string>("#"), std::optional<std::string>(""),
                             std::optional<std::string>(";;")}) {
    SCOPED_TRACE(*marker);
    const TextFileSigner other(marker);
    // Starts true, so the check proves that HasSignature wrote false.
    bool found = true;
    ASSERT_TRUE(other.HasSignature(dir.File("f"), &found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(other.RemoveSignature(dir.File("f"), false));
    EXPECT_EQ(ReadFile(dir.File("f")), signedBytes);
  }
}

TEST(TextFileSigner, QuestionsThatCannotBeAnswered) {
  TempDir dir;
  WriteFile(dir.File("empty"), "");
  const TextFileSigner signer;
  struct Case {
    const char* name;
    std::string path;
    const char* trace;  // nullptr: no trace line expected
  } cases[] = {
      {"no path", "", "[0X80004003]"},
      {"empty file", dir.File("empty"), "[0X8000FFFF]"},
      {"missing file", dir.File("missing"), nullptr},
      {"a directory", dir.path(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    bool found = true;
    // Returns false because nothing can be answered, and still sets found to false.
    EXPECT_FALSE(signer.HasSignature(c.path, &found));
    EXPECT_FALSE(found);
    // A missing file and a directory fail without any trace line.
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(c.trace));
    } else {
      EXPECT_TRUE(trace.lines().empty());
    }
    // Force does not make removal succeed for any of these paths.
    EXPECT_FALSE(signer.RemoveSignature(c.path, true));
  }
  EXPECT_EQ(ReadFile(dir.File("empty")), "");
}

TEST(TextFileSigner, ReadOnlyFileNeedsForceAndKeepsItsMode) {
  const TextFileSigner signer;
  const std::string content = "script\r\n";
  // Each mode lacks the owner's write bit, including 0500, which keeps execute.
  for (const unsigned mode : {0444u, 0440u, 0500u, 0400u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    WriteFile(dir.File("f"), content);
    AddBlock(dir.File("f"), signer);
    const std::string signedBytes = ReadFile(dir.File("f"));
    ASSERT_EQ(chmod(dir.File("f").c_str(), mode), 0);
    {
      // Scoped so that only the trace lines of the unforced attempt are checked.
      TraceCapture trace;
      EXPECT_FALSE(signer.RemoveSignature(dir.File("f"), false));
      EXPECT_TRUE(trace.Contains("[0X00001779]"));  // read-only file
    }
    EXPECT_EQ(ReadFile(dir.File("f")), signedBytes);
    EXPECT_EQ(FileMode(dir.File("f")), mode);
    ASSERT_TRUE(signer.RemoveSignature(dir.File("f"), true));
    EXPECT_EQ(ReadFile(dir.File("f")), content);
    // The mode after forced removal is the same as before it.
    EXPECT_EQ(FileMode(dir.File("f")), mode);
  }
  // Force on a writable file changes nothing about its mode either.
  TempDir dir;
  WriteFile(dir.File("f"), content);
  AddBlock(dir.File("f"), signer);
  ASSERT_EQ(chmod(dir.File("f").c_str(), 0640), 0);
  ASSERT_TRUE(signer.RemoveSignature(dir.File("f"), true));
  EXPECT_EQ(ReadFile(dir.File("f")), content);
  EXPECT_EQ(FileMode(dir.File("f")), 0640u);
}

// Offsets past 4 GiB: a sparse file costs no disk space.
TEST(TextFileSigner, FilesLargerThanFourGigabytes) {
  TempDir dir;
  // 2^32 + 12345 = 4294979641 bytes, so the block starts at an offset that does not fit in 32
  // bits.
  const int64_t contentLength = (int64_t{1} << 32) + 12345;
  WriteFile(dir.File("big"), "");
  // truncate extends the empty file with zeros as a sparse file.
  ASSERT_EQ(truncate(dir.File("big").c_str(), static_cast<off_t>(contentLength)), 0);
  const TextFileSigner signer;
  AddBlock(dir.File("big"), signer, 1000);
  {
    SignedFile file;
    ASSERT_TRUE(file.Open(dir.File("big"), false, false));
    int64_t length = 0;
    std::string signature;
    ASSERT_TRUE(ReadBlock(file, signer, &length, &signature));
    // ReadBlock reports where the block starts, which here is the full content length.
    EXPECT_EQ(length, contentLength);
    EXPECT_EQ(signature, std::string(1000, '\x5A'));
  }
  ASSERT_TRUE(signer.RemoveSignature(dir.File("big"), false));
  struct stat st;
  ASSERT_EQ(stat(dir.File("big").c_str(), &st), 0);
  // Removal truncates the file back to exactly the content length.
  EXPECT_EQ(st.st_size, contentLength);
}

}  // namespace
}  // namespace tmrk
