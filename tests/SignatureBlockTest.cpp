#include "textsig/SignatureBlock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/ResultCodes.h"
#include "tests/TestSupport.h"
#include "textsig/Base64.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TraceCapture;
using test::WriteFile;

// Deterministic bytes that are not text, so base64 lines carry every value.
std::string Bytes(size_t n, unsigned seed = 1) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return bytes;
}

std::string Frame(std::string_view signature) {
  const auto n = static_cast<uint32_t>(signature.size());
  std::string framed = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 24)};
  return framed.append(signature);
}

// The block as an independent encoder (OpenSSL's) gives it, to compare the
// file against.
std::string ExpectedBlock(const TextFileSigner& signer, std::string_view framed) {
  std::string b64(4 * ((framed.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(framed.data()),
                                                 static_cast<int>(framed.size()))));
  std::string block = signer.beginLine;
  for (size_t i = 0; i < b64.size(); i += 64) block += signer.linePrefix + b64.substr(i, 64) + "\r\n";
  return block + signer.endLine;
}

bool WriteSigned(const std::string& path, const TextFileSigner& signer, std::string_view signature) {
  SignedFile file;
  return file.Open(path, true, false) && WriteBlock(file, signer, signature);
}

struct ReadBack {
  bool ok = false;
  int64_t contentLength = -2;
  std::string signature;
};

ReadBack Read(const std::string& path, const TextFileSigner& signer) {
  ReadBack r;
  SignedFile file;
  if (!file.Open(path, false, false)) return r;
  r.ok = ReadBlock(file, signer, &r.contentLength, &r.signature);
  return r;
}

int64_t Find(const std::string& path, std::string_view pattern, bool* ok) {
  SignedFile file;
  int64_t position = -1;
  *ok = file.Open(path, false, false) && FindInTail(file, pattern, &position);
  return position;
}

TEST(Base64, EncodesInCrLfLinesOf64) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {std::string(48, '\0'), std::string(64, 'A') + "\r\n"},
      {std::string(49, '\0'), std::string(64, 'A') + "\r\nAA==\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64EncodeLines(c.bytes), c.text);
  }
  for (size_t n = 0; n < 200; ++n) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode(Base64EncodeLines(Bytes(n)), &decoded)) << n;
    EXPECT_EQ(decoded, Bytes(n)) << n;
  }
}

TEST(Base64, DecodesOnlyBase64AndLineEnds) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYm\nFy\r", true, "foobar"},
      {"Zm8=", true, "fo"},
      {"Zg==\r\n", true, "f"},
      {"", true, ""},
      {"Zm9v YmFy", false, ""},   // a space is not base64
      {"Zm9v\tYmFy", false, ""},
      {"Zm9-", false, ""},        // the URL alphabet is not ours
      {"Zm9", false, ""},         // group cut short
      {"Zm=v", false, ""},        // data after padding
      {"Z===", false, ""},        // padding in the second place
      {"Zg==Zg==", false, ""},    // anything after a padded group
      {"Zg=", false, ""},
      {"Zh==", false, ""},        // unused bits set
      {"Zm9=", false, ""},
      {"Zm9v\x80", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes = "stale";
    EXPECT_EQ(Base64Decode(c.text, &bytes), c.ok);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(MarkerTexts, BuiltFromTheCommentMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string beginLine, endLine, linePrefix;
  } cases[] = {
      {"absent", std::nullopt, "\r\n;;;-----BEGIN-SIGNATURE-----\r\n", ";;; -----END-SIGNATURE-----", ";;; "},
      {"hash", "#", "\r\n#-----BEGIN-SIGNATURE-----\r\n", "# -----END-SIGNATURE-----", "# "},
      {"empty", "", "\r\n-----BEGIN-SIGNATURE-----\r\n", "-----END-SIGNATURE-----", ""},
      {"rem", "rem", "\r\nrem-----BEGIN-SIGNATURE-----\r\n", "rem -----END-SIGNATURE-----", "rem "},
      {"utf8", "\xC2\xA7", "\r\n\xC2\xA7-----BEGIN-SIGNATURE-----\r\n", "\xC2\xA7 -----END-SIGNATURE-----", "\xC2\xA7 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextFileSigner signer(c.marker);
    EXPECT_EQ(signer.beginLine, c.beginLine);
    EXPECT_EQ(signer.endLine, c.endLine);
    EXPECT_EQ(signer.linePrefix, c.linePrefix);
  }
  const TextFileSigner custom("//", "BEGIN", "END");
  EXPECT_EQ(custom.beginLine, "\r\n//BEGIN\r\n");
  EXPECT_EQ(custom.endLine, "// END");
}

TEST(FindInTail, SmallestWindowThenNearestItsStart) {
  constexpr size_t kSize = 40000;
  struct Case {
    const char* name;
    std::vector<size_t> fromEnd;  // where "XY" starts, counted back from the end of the file
    int64_t expectedFromEnd;      // where the found match starts, -1 for none
    size_t size = kSize;
  } cases[] = {
      {"last bytes", {2}, 2},
      {"two in the first window: the earlier", {2000, 100}, 2000},
      {"the first window wins over an earlier one", {3000, 100}, 100},
      {"two in the second window: the earlier", {4000, 3000}, 4000},
      {"straddles the first window's edge", {2049}, 2049},
      {"just inside the last window", {32768}, 32768},
      {"just outside the last window", {32769}, -1},
      {"outside and inside", {33000, 20000}, 20000},
      {"nothing", {}, -1},
      {"short file, both in the first window", {1500, 700}, 1500, 3000},
      {"short file, one in the first window", {2500, 700}, 700, 3000},
      {"short file, window capped at its size", {3000}, 3000, 3000},
      {"pattern fills the file", {2}, 2, 2},
      {"file shorter than the pattern", {}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bytes(c.size, '.');
    for (size_t back : c.fromEnd) bytes.replace(c.size - back, 2, "XY");
    WriteFile(dir.File("f"), bytes);
    bool ok = false;
    const int64_t position = Find(dir.File("f"), "XY", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(position, c.expectedFromEnd < 0 ? 0 : static_cast<int64_t>(c.size) - c.expectedFromEnd + 2);
  }
}

TEST(FindInTail, EmptyFileFailsEveryBlockOperation) {
  TempDir dir;
  WriteFile(dir.File("f"), "");
  const TextFileSigner signer;
  SignedFile file;
  ASSERT_TRUE(file.Open(dir.File("f"), true, false));
  TraceCapture trace;
  int64_t position = 7;
  EXPECT_FALSE(FindInTail(file, "x", &position));
  EXPECT_EQ(position, 0);
  EXPECT_TRUE(trace.Contains("[0X8000FFFF]"));
  EXPECT_EQ(BlockStart(file, signer), -1);
  EXPECT_TRUE(trace.Contains("[0X80070057]"));
  EXPECT_FALSE(EnsureLine(file, "x"));
  EXPECT_FALSE(WriteBlock(file, signer, "sig"));
  int64_t length = 0;
  std::string signature;
  EXPECT_FALSE(ReadBlock(file, signer, &length, &signature));
  EXPECT_EQ(ReadFile(dir.File("f")), "");
}

TEST(EnsureLine, AppendsOnlyWhenTheTailLacksTheLine) {
  TempDir dir;
  WriteFile(dir.File("f"), "abc\r\nEND\r\nxyz");
  SignedFile file;
  ASSERT_TRUE(file.Open(dir.File("f"), true, false));
  ASSERT_TRUE(EnsureLine(file, "END"));
  ASSERT_TRUE(EnsureLine(file, "LAST"));
  int64_t position = -1;
  ASSERT_TRUE(file.Position(&position));
  EXPECT_EQ(position, 0);
  file.Close();
  EXPECT_EQ(ReadFile(dir.File("f")), "abc\r\nEND\r\nxyzLAST");
}

// A 12-byte script signed with a 1500-byte signature: 2271 bytes, exactly.
TEST(SignatureBlock, TwelveByteScriptWithDefaultMarker) {
  TempDir dir;
  const std::string script = "echo hello\r\n";
  const std::string signature = Bytes(1500);
  WriteFile(dir.File("s.cmd"), script);
  const TextFileSigner signer;
  ASSERT_TRUE(WriteSigned(dir.File("s.cmd"), signer, signature));
  const std::string bytes = ReadFile(dir.File("s.cmd"));
  ASSERT_EQ(bytes.size(), 2271u);
  EXPECT_EQ(bytes, script + ExpectedBlock(signer, Frame(signature)));
  EXPECT_EQ(bytes.substr(12, 36), "\r\n;;;-----BEGIN-SIGNATURE-----\r\n;;; ");
  std::string head;
  ASSERT_TRUE(Base64Decode(bytes.substr(48, 8), &head));
  EXPECT_EQ(head.substr(0, 4), std::string("\xDC\x05\x00\x00", 4));
  // 31 lines of 64 characters, then one of 24 and the end line as the last bytes.
  const size_t lastLine = 12 + 32 + 31 * (4 + 64 + 2);
  EXPECT_EQ(bytes.substr(lastLine - 2, 6), "\r\n;;; ");
  EXPECT_EQ(bytes.substr(lastLine + 4 + 24), "\r\n;;; -----END-SIGNATURE-----");

  const ReadBack r = Read(dir.File("s.cmd"), signer);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.contentLength, 12);
  EXPECT_EQ(r.signature, signature);
  EXPECT_EQ(bytes.substr(0, static_cast<size_t>(r.contentLength)), script);
}

TEST(SignatureBlock, RoundTripsWithEachMarkerAndOnlyThatMarker) {
  const std::optional<std::string> markers[] = {std::nullopt, "#", "", "rem", "::"};
  for (const auto& marker : markers) {
    SCOPED_TRACE(marker.value_or("(default)"));
    for (const std::string content : {"no line end", "a\r\nb\r\n", "\n\n\x01\xff"}) {
      TempDir dir;
      WriteFile(dir.File("f"), content);
      const TextFileSigner signer(marker);
      const std::string signature = Bytes(777, 3);
      ASSERT_TRUE(WriteSigned(dir.File("f"), signer, signature));
      EXPECT_EQ(ReadFile(dir.File("f")), content + ExpectedBlock(signer, Frame(signature)));
      const ReadBack r = Read(dir.File("f"), signer);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.contentLength, static_cast<int64_t>(content.size()));
      EXPECT_EQ(r.signature, signature);
      for (const auto& other : markers) {
        if (other == marker) continue;
        const TextFileSigner otherSigner(other);
        EXPECT_FALSE(Read(dir.File("f"), otherSigner).ok) << other.value_or("(default)");
      }
    }
  }
}

TEST(SignatureBlock, RewritingReplacesTheWholeBlock) {
  TempDir dir;
  const std::string content = "line one\r\nline two";
  const TextFileSigner signer;
  WriteFile(dir.File("f"), content);
  for (size_t length : {1500u, 300u, 2000u, 0u, 64u}) {
    SCOPED_TRACE(length);
    const std::string signature = Bytes(length, static_cast<unsigned>(length));
    ASSERT_TRUE(WriteSigned(dir.File("f"), signer, signature));
    EXPECT_EQ(ReadFile(dir.File("f")), content + ExpectedBlock(signer, Frame(signature)));
    const ReadBack r = Read(dir.File("f"), signer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.signature, signature);
  }
}

TEST(SignatureBlock, SizeLimits) {
  // What is written is always read back: a block the reader would refuse
  // (prefixed lines of 4096 bytes or more) is not written either.
  struct Case {
    const char* marker;
    size_t signature;
    bool written;
  } cases[] = {
      {";;;", 2801, true},   // the largest the read limit admits with ";;; "
      {";;;", 2802, false},  // its prefixed lines would reach 4096 bytes
      {";;;", 2972, false},
      {"", 2972, true},      // the largest that encodes into 4094 bytes
      {"", 2973, false},     // base64 text too long
      {"", 4092, false},     // framed: 4096 bytes, text far too long
      {"", 4093, false},     // too large to frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " " + std::to_string(c.signature));
    TempDir dir;
    WriteFile(dir.File("f"), "content\r\n");
    const TextFileSigner signer{std::string(c.marker)};
    EXPECT_EQ(WriteSigned(dir.File("f"), signer, Bytes(c.signature)), c.written);
    if (!c.written) {
      EXPECT_EQ(ReadFile(dir.File("f")), "content\r\n");
    }
    const ReadBack r = Read(dir.File("f"), signer);
    EXPECT_EQ(r.ok, c.written);
    if (c.written) {
      EXPECT_EQ(r.signature, Bytes(c.signature));
    }
  }
}

// Damage done to a well-formed signed file, and whether the block still reads.
TEST(SignatureBlock, DamagedBlocksAreNotRead) {
  const TextFileSigner signer;
  const std::string content = "@echo off\r\necho hi\r\n";
  const std::string signature = Bytes(500);
  const std::string good = content + ExpectedBlock(signer, Frame(signature));
  const auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  const size_t firstLine = content.size() + signer.beginLine.size() + signer.linePrefix.size();
  struct Case {
    const char* name;
    std::string bytes;
    bool traceInvalidArg;
  } cases[] = {
      {"one byte after the end line", good + "\n", true},
      {"a line end after the end line", good + "\r\n", true},
      {"line ends turned into LF", replaceAll(good, "\r\n", "\n"), false},
      {"end line missing", good.substr(0, good.size() - signer.endLine.size()), false},
      {"last line end missing", good.substr(0, good.size() - signer.endLine.size() - 2) + signer.endLine, false},
      {"foreign character in the base64", std::string(good).replace(firstLine + 10, 1, "*"), false},
      {"length prefix larger than the data",
       content + ExpectedBlock(signer, Frame(signature).replace(0, 2, "\xF5\x01")), false},
      {"no base64 lines", content + signer.beginLine + signer.endLine, false},
      {"end line before the begin line", content + signer.endLine + signer.beginLine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("f"), c.bytes);
    TraceCapture trace;
    const ReadBack r = Read(dir.File("f"), signer);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.contentLength, 0);
    EXPECT_EQ(r.signature, "");
    EXPECT_EQ(trace.Contains("[0X80070057]"), c.traceInvalidArg);
  }
  // The same length prefix with all its bytes present reads.
  TempDir dir;
  WriteFile(dir.File("f"), content + ExpectedBlock(signer, Frame(signature) + "extra"));
  const ReadBack r = Read(dir.File("f"), signer);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.signature, signature);
}

TEST(SignatureBlock, CutAtEveryOffsetOfTheBlockIsNeverRead) {
  TempDir dir;
  const TextFileSigner signer("#");
  const std::string content = "x = 1\n";
  const std::string good = content + ExpectedBlock(signer, Frame(Bytes(300)));
  for (size_t cut = content.size() + 1; cut < good.size(); ++cut) {
    WriteFile(dir.File("f"), good.substr(0, cut));
    ASSERT_FALSE(Read(dir.File("f"), signer).ok) << cut;
  }
  WriteFile(dir.File("f"), good);
  EXPECT_TRUE(Read(dir.File("f"), signer).ok);
}

TEST(SignatureBlock, OnlyTheLast32768BytesAreSearched) {
  const TextFileSigner signer;
  const std::string block = ExpectedBlock(signer, Frame(Bytes(200)));
  for (const size_t trailing : {32768 - block.size(), 32769 - block.size(), 40000 - block.size()}) {
    SCOPED_TRACE(trailing);
    TempDir dir;
    // A begin line that starts `trailing + block` bytes from the end.
    WriteFile(dir.File("f"), "content" + block + std::string(trailing, 'z'));
    bool ok = false;
    const int64_t position = Find(dir.File("f"), signer.beginLine, &ok);
    ASSERT_TRUE(ok);
    const bool inTail = block.size() + trailing <= kTailSearchLimit;
    EXPECT_EQ(position, inTail ? static_cast<int64_t>(7 + signer.beginLine.size()) : 0);
    SignedFile file;
    ASSERT_TRUE(file.Open(dir.File("f"), false, false));
    EXPECT_EQ(BlockStart(file, signer), inTail ? 7 : static_cast<int64_t>(7 + block.size() + trailing));
  }
}

TEST(SignatureBlock, BeginLineInTheContentCountsAsTheBlockStart) {
  TempDir dir;
  const TextFileSigner signer;
  const std::string bytes = "head\r\n" + signer.beginLine + "tail text, not a block";
  WriteFile(dir.File("f"), bytes);
  SignedFile file;
  ASSERT_TRUE(file.Open(dir.File("f"), false, false));
  EXPECT_EQ(BlockStart(file, signer), 6);
  int64_t length = 0;
  std::string signature;
  EXPECT_FALSE(ReadBlock(file, signer, &length, &signature));
}

// An end line already in the content near its end would be found before the
// new block's own; the write is refused and the file stays as it was. Farther
// back it does no harm.
TEST(SignatureBlock, EndLineInTheContent) {
  const TextFileSigner signer;
  const std::string signature = Bytes(600);
  struct Case {
    const char* name;
    std::string content;
    bool written;
  } cases[] = {
      {"LF-converted signed file", "echo\n\n;;;-----BEGIN-SIGNATURE-----\n;;; AAAA\n" + signer.endLine, false},
      {"end line 5000 bytes back", "a " + signer.endLine + std::string(5000, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("f"), c.content);
    TraceCapture trace;
    EXPECT_EQ(WriteSigned(dir.File("f"), signer, signature), c.written);
    if (c.written) {
      const ReadBack r = Read(dir.File("f"), signer);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.contentLength, static_cast<int64_t>(c.content.size()));
      EXPECT_EQ(r.signature, signature);
    } else {
      EXPECT_TRUE(trace.Contains("[0X80070057]"));
      EXPECT_EQ(ReadFile(dir.File("f")), c.content);
    }
  }
}

// Runs WriteBlock in a child whose file size limit is `limit` bytes, with
// SIGXFSZ ignored so that the write fails with EFBIG instead of killing it.
// Returns the child's exit status: 0 written, 1 refused, other: broken.
int WriteBlockUnderSizeLimit(const std::string& path, std::string_view signature, off_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
    const TextFileSigner signer;
    SignedFile file;
    if (!file.Open(path, true, false)) _exit(4);
    _exit(WriteBlock(file, signer, signature) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignatureBlock, FailedWriteLeavesTheFileAsItWas) {
  const TextFileSigner signer;
  const std::string content(5000, 'c');
  const std::string smallBlock = ExpectedBlock(signer, Frame(Bytes(100)));
  const std::string largeBlock = ExpectedBlock(signer, Frame(Bytes(2000)));
  struct Case {
    const char* name;
    std::string before;
    size_t signature;
    off_t limit;
    int status;
  } cases[] = {
      {"no room for the whole begin line", content, 300, 5010, 1},
      {"begin line fits, base64 does not", content, 300, 5100, 1},
      {"larger block over a small one", content + smallBlock, 2000, 5000 + 600, 1},
      {"limit below the file's size", content + largeBlock, 1000, 5000 + 600, 1},
      {"limit at the file's size, block grows", content + smallBlock, 150,
       static_cast<off_t>(content.size() + smallBlock.size()), 1},
      {"room enough", content + smallBlock, 2000, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("f"), c.before);
    EXPECT_EQ(WriteBlockUnderSizeLimit(dir.File("f"), Bytes(c.signature), c.limit), c.status);
    const std::string after = ReadFile(dir.File("f"));
    if (c.status == 0) {
      EXPECT_EQ(after, content + ExpectedBlock(signer, Frame(Bytes(c.signature))));
    } else {
      EXPECT_EQ(after, c.before);
    }
  }
}

}  // namespace
}  // namespace tmrk
