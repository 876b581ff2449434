/*
 * Tests signing, verifying and reading back text-file signatures with a real certificate chain
 * from the test PKI. The fixture builds a TempDir, a Pki inside it, an environment taken from that
 * Pki and one leaf certificate. SignerOf turns an Issued pair into the Certificate that SignFile
 * takes. Tests cover re-signing after lines are added, round trips for each marker and content,
 * tampering, read-only files, failures that must leave the file untouched, the size limit of a
 * block, and agreement between CheckSignature and the separate calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Utf.h"
#include "certs/Certificate.h"
#include "crypto/SignatureExtras.h"
#include "tests/TestPki.h"
#include "textsig/TextFileSigner.h"

namespace tmrk {
namespace {

using test::FileMode;
using test::Issued;
using test::Pki;
using test::ReadFile;
using test::ScopedEnvironment;
using test::TempDir;
using test::TraceCapture;
using test::WriteFile;

// Wraps the issued certificate and its private key in a Certificate of the shape SignFile takes;
// each call builds a new context.
Certificate SignerOf(const Issued& issued) {
  Certificate certificate;
  certificate.context = std::make_unique<CertificateContext>();
  certificate.context->certificate = ShareCertificate(issued.cert.get());
  certificate.context->privateKey = ShareKey(issued.key.get());
  return certificate;
}

class TextFileSigning : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: dir_ before pki_, and pki_ before env_ and
  // leaf_. Reordering the fields would hand these members objects that are not built yet.
  TextFileSigning() : pki_(dir_), env_(pki_.env()), leaf_(pki_.Leaf("Script Signer")) {}

  bool Valid(const TextFileSigner& signer, const std::string& path) {
    // Starts true and ignores VerifyFile's return value, so a false result can only come from
    // VerifyFile writing it.
    bool valid = true;
    (void)signer.VerifyFile(path, &valid);
    return valid;
  }

  TempDir dir_;
  Pki pki_;
  ScopedEnvironment env_;
  Issued leaf_;
  // Set by SignFile; only the re-signing test checks it.
  bool readBack_ = false;
};

// Lines a user adds after the end line are theirs: signing again takes the
// old block out, signs the content with those lines, and puts the new block
// after them.
TEST_F(TextFileSigning, SigningAgainKeepsWhatFollowsTheOldBlock) {
  struct Case {
    const char* name;
    std::string added;
  } cases[] = {
      {"a line", "echo two\n"},
      {"a byte", "x"},
      {"more than the block", std::string(9000, 'k') + "\n"},
  };
  const TextFileSigner signer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("kept.sh");
    WriteFile(path, "echo one\n");
    ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), "", "", 0, false, &readBack_));
    // Appends the bytes after the existing end line.
    WriteFile(path, ReadFile(path) + c.added);
    // The added bytes lie outside the signed content, so the old signature no longer verifies.
    EXPECT_FALSE(Valid(signer, path));
    ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), "", "", 0, false, &readBack_));
    EXPECT_TRUE(readBack_);
    const std::string signedBytes = ReadFile(path);
    // 9 is the length of "echo one\n": the content and the added bytes come first, and the new
    // block starts right after them.
    EXPECT_EQ(signedBytes.substr(0, 9 + c.added.size()), "echo one\n" + c.added);
    EXPECT_EQ(signedBytes.find(signer.beginLine), 9 + c.added.size());
    EXPECT_TRUE(Valid(signer, path));
    ASSERT_TRUE(signer.RemoveSignature(path, false));
    EXPECT_EQ(ReadFile(path), "echo one\n" + c.added);
  }
}

TEST_F(TextFileSigning, RoundTripsForEachMarkerAndContent) {
  std::string binary(10000, '\0');
  // 13 is odd, so i*13+1 runs through all 256 byte values, including zero, CR and LF.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13 + 1);
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string content;
    std::string comment;
    std::string label;
    int64_t time;
  };
  const Case cases[] = {
      {"default marker, all extras", std::nullopt, "@echo off\r\necho hi\r\n", "Release",
       "Time from this computer (HOST)", 1615803753},
      {"hash marker, no extras", std::string("#"), "#!/bin/sh\necho hi\n", "", "", 0},
      {"slashes, comment only", std::string("//"), "print(1)", "n\xc3\xa4me \xf0\x9f\x98\x80", "", 0},
      {"no marker, label only", std::string(""), "x", "", "ntp.example.org", 1700000000},
      {"more than one chunk", std::nullopt, binary, "big", "clock", 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextFileSigner signer(c.marker);
    const std::string path = dir_.File("script");
    WriteFile(path, c.content);
    ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), c.comment, c.label, c.time, false, &readBack_));
    bool valid = false;
    EXPECT_TRUE(signer.VerifyFile(path, &valid));
    EXPECT_TRUE(valid);

    Certificate read;
    SignatureExtras extras;
    std::string label;
    int64_t time = -1;
    ASSERT_TRUE(signer.ReadSignatureDetails(path, &read, &extras, &label, &time));
    // X509_cmp returns 0 for equal certificates, so the certificate read from the block is the
    // leaf that signed.
    EXPECT_EQ(X509_cmp(read.context->certificate.get(), leaf_.cert.get()), 0);
    std::u16string comment16;
    // extras.comment is UTF-16, so the expected value is converted from the UTF-8 input.
    ASSERT_TRUE(Utf8ToUtf16(c.comment, &comment16));
    EXPECT_EQ(extras.comment, comment16);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(time, c.time);

    // Signing again signs the same content and replaces the block.
    const std::string once = ReadFile(path);
    ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), c.comment, c.label, c.time, false, &readBack_));
    // The test expects byte-identical output: the old block is taken out first, and the same
    // inputs give the same block.
    EXPECT_EQ(ReadFile(path), once);
    ASSERT_TRUE(signer.RemoveSignature(path, false));
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST_F(TextFileSigning, AnyChangeToTheFileBreaksVerification) {
  const TextFileSigner signer;
  const std::string content = "line 1\r\nline 2\r\nline 3\r\n";
  const std::string path = dir_.File("script");
  WriteFile(path, content);
  ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), "Release", "clock", 1615803753, false, &readBack_));
  const std::string signedBytes = ReadFile(path);
  // The block starts right after the content, at offset 24.
  const size_t block = content.size();
  ASSERT_TRUE(Valid(signer, path));

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = signedBytes;
  flipped[2] ^= 0x20;
  std::string lf = signedBytes;
  // Offset 6 is the CR of the first line end.
  lf.erase(6, 1);  // the first CR LF becomes LF
  const Case cases[] = {
      {"content byte", flipped},
      {"CR LF to LF", lf},
      {"line after the end line", signedBytes + "\r\necho more"},
      {"byte inserted before the block", signedBytes.substr(0, block) + " " + signedBytes.substr(block)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    EXPECT_FALSE(Valid(signer, path));
  }
  // Cut anywhere inside the block: never valid, never a crash.
  for (size_t cut = block; cut < signedBytes.size(); ++cut) {
    // Writes every prefix from the block's first byte to one byte short of the whole file.
    WriteFile(path, signedBytes.substr(0, cut));
    ASSERT_FALSE(Valid(signer, path)) << "cut at " << cut;
  }
  WriteFile(path, signedBytes);
  // A signer with another marker finds no block of its own in the file.
  EXPECT_FALSE(Valid(TextFileSigner(std::string("#")), path));  // another marker
}

TEST_F(TextFileSigning, ReadOnlyFilesNeedForceAndStayReadOnly) {
  const TextFileSigner signer;
  const std::string path = dir_.File("script");
  WriteFile(path, "echo hi\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  {
    TraceCapture trace;
    // Without force, a read-only file is refused with a trace line and left as it was written.
    EXPECT_FALSE(signer.SignFile(path, SignerOf(leaf_), "", "", 0, false, &readBack_));
    EXPECT_TRUE(trace.Contains("[0X00001779]"));
  }
  EXPECT_EQ(ReadFile(path), "echo hi\n");
  EXPECT_TRUE(signer.SignFile(path, SignerOf(leaf_), "", "", 0, true, &readBack_));
  // Forced signing leaves the file at 0444 afterwards.
  EXPECT_EQ(FileMode(path), 0444u);
  EXPECT_TRUE(Valid(signer, path));
}

TEST_F(TextFileSigning, FailuresLeaveTheFileAlone) {
  const TextFileSigner signer;
  const std::string path = dir_.File("script");
  WriteFile(path, "echo hi\n");
  ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), "", "", 0, false, &readBack_));
  // 8 is the length of "echo hi\n", so this is the block alone with no content before it.
  const std::string blockOnly = ReadFile(path).substr(8);
  Certificate noKey = SignerOf(leaf_);
  // Dropping the key keeps the certificate but leaves nothing to sign with.
  noKey.context->privateKey.reset();
  struct Case {
    const char* name;
    std::string bytes;
    const Certificate* certificate;
    const char* trace;
  };
  const Certificate good = SignerOf(leaf_);
  const Case cases[] = {
      {"empty file", "", &good, "[0X80004005]"},
      {"nothing but a block", blockOnly, &good, "[0X80004005]"},
      {"no private key", "echo hi\n", &noKey, "[0X80090016]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    TraceCapture trace;
    EXPECT_FALSE(signer.SignFile(path, *c.certificate, "", "", 0, false, &readBack_));
    EXPECT_TRUE(trace.Contains(c.trace));
    // Each failure leaves the bytes exactly as written, including the old block in the second
    // case.
    EXPECT_EQ(ReadFile(path), c.bytes);
  }
  TraceCapture trace;
  bool valid = true;
  Certificate read;
  SignatureExtras extras;
  std::string label;
  int64_t time = 0;
  // One capture spans all three empty-path calls; the trace code must appear in at least one line.
  EXPECT_FALSE(signer.SignFile("", good, "", "", 0, false, &readBack_));
  EXPECT_FALSE(signer.VerifyFile("", &valid));
  EXPECT_FALSE(valid);
  EXPECT_FALSE(signer.ReadSignatureDetails("", &read, &extras, &label, &time));
  EXPECT_TRUE(trace.Contains("[0X80004003]"));
}

// Comments of growing length make the signature grow past what a block can
// carry: up to there every signed file verifies, beyond it signing fails and
// leaves the file alone. A file reported signed that never verifies is wrong.
TEST_F(TextFileSigning, SigningSucceedsOnlyWhenTheBlockReadsBack) {
  const TextFileSigner signer;
  const std::string path = dir_.File("script");
  const std::string content = "echo hi\r\n";
  const Certificate certificate = SignerOf(leaf_);
  bool someSigned = false;
  bool someRefused = false;
  // 76 runs, with comments from 0 to 1500 characters in steps of 20.
  for (size_t units = 0; units <= 1500; units += 20) {
    SCOPED_TRACE(units);
    WriteFile(path, content);
    if (signer.SignFile(path, certificate, std::string(units, 'c'), "L", 0, false, &readBack_)) {
      someSigned = true;
      EXPECT_TRUE(Valid(signer, path));
    } else {
      someRefused = true;
      // A refused signing must not leave a partial block behind.
      EXPECT_EQ(ReadFile(path), content);
    }
  }
  EXPECT_TRUE(someSigned);
  // Both outcomes must occur, so the range has to reach past what a block can carry.
  EXPECT_TRUE(someRefused);
}

// The verify command searches for the block and reads it once: what that
// one check tells must be what the three separate operations tell.
TEST_F(TextFileSigning, OneCheckTellsWhatTheSeparateOperationsTell) {
  const TextFileSigner signer;
  const std::string path = dir_.File("script");
  const std::string content = "line 1\r\nline 2\r\n";
  WriteFile(path, content);
  ASSERT_TRUE(signer.SignFile(path, SignerOf(leaf_), "Release", "clock", 1615803753, false, &readBack_));
  const std::string signedBytes = ReadFile(path);
  // Signed with a leaf from ExpiredLeaf; the table expects this file to be valid but not trusted.
  const Issued expiredLeaf = pki_.ExpiredLeaf("Expired Signer");
  ASSERT_TRUE(signer.SignFile(path, SignerOf(expiredLeaf), "Release", "clock", 1615803753, false, &readBack_));
  const std::string signedByExpired = ReadFile(path);

  std::string changed = signedBytes;
  changed[3] ^= 0x01;
  std::string damaged = signedBytes;
  // Overwrites the byte 40 bytes past the begin line, inside the block's encoded text, so the
  // block can no longer be read.
  damaged[content.size() + signer.beginLine.size() + 40] = '*';
  struct Case {
    const char* name;
    std::string bytes;
    const Issued* signer;
    bool found, valid, trusted, detailsRead;
  };
  // The flags are found, valid, trusted and detailsRead, in that order. A damaged block is found
  // but its details cannot be read, while changed content still yields details.
  const Case cases[] = {
      {"signed", signedBytes, &leaf_, true, true, true, true},
      {"signer expired since", signedByExpired, &expiredLeaf, true, true, false, true},
      {"content changed", changed, &leaf_, true, false, false, true},
      {"block damaged", damaged, nullptr, true, false, false, false},
      {"line after the end line", signedBytes + "\r\necho more", nullptr, true, false, false, false},
      {"unsigned", content, nullptr, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    SignatureCheck check;
    ASSERT_TRUE(signer.CheckSignature(path, &check));
    EXPECT_EQ(check.found, c.found);
    EXPECT_EQ(check.valid, c.valid);
    EXPECT_EQ(check.trusted, c.trusted);
    EXPECT_EQ(check.detailsRead, c.detailsRead);

    // Starts at the opposite of the expected value, so the check proves that HasSignature wrote
    // it.
    bool found = !c.found;
    ASSERT_TRUE(signer.HasSignature(path, &found));
    EXPECT_EQ(found, c.found);
    Certificate read;
    SignatureExtras extras;
    std::string label;
    int64_t time = 0;
    EXPECT_EQ(signer.ReadSignatureDetails(path, &read, &extras, &label, &time), c.detailsRead);
    // Signer and extras are compared only when the block could be read.
    if (!c.detailsRead) continue;
    EXPECT_EQ(X509_cmp(check.signer.context->certificate.get(), c.signer->cert.get()), 0);
    EXPECT_EQ(X509_cmp(read.context->certificate.get(), c.signer->cert.get()), 0);
    EXPECT_EQ(check.extras.comment, u"Release");
    EXPECT_EQ(check.extras.timeText, extras.timeText);
    EXPECT_EQ(check.label, "clock");
    EXPECT_EQ(label, "clock");
    EXPECT_EQ(check.time, 1615803753);
    EXPECT_EQ(time, 1615803753);
  }
  WriteFile(path, "");
  SignatureCheck check;
  // An empty or missing file cannot be checked at all: CheckSignature returns false rather than
  // reporting that no block was found.
  EXPECT_FALSE(signer.CheckSignature(path, &check));
  EXPECT_FALSE(signer.CheckSignature(dir_.File("missing"), &check));
}

TEST_F(TextFileSigning, UnsignedFileHasNoDetails) {
  const TextFileSigner signer;
  const std::string path = dir_.File("script");
  WriteFile(path, "echo hi\n");
  bool valid = true;
  EXPECT_FALSE(signer.VerifyFile(path, &valid));
  EXPECT_FALSE(valid);
  Certificate read;
  SignatureExtras extras;
  // These preset values show whether ReadSignatureDetails clears stale outputs; only label is
  // expected to be cleared.
  std::string label = "stale";
  int64_t time = 5;
  EXPECT_FALSE(signer.ReadSignatureDetails(path, &read, &extras, &label, &time));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(label, "");
}

}  // namespace
}  // namespace tmrk
