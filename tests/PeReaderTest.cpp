#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "pe/PeFile.h"
#include "pe/PeImage.h"
#include "tests/PeTestImages.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::GetLe32;
using test::Pe32PlusLayout;
using test::PeFixture;
using test::PutLe16;
using test::PutLe32;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

bool ReadHeadersOf(const std::string& path, PeFile* file, PeHeaders* headers) {
  return file->Open(path) && ReadPeHeaders(*file, headers);
}

// The export directory's Name field is an RVA; reading the library's own
// name through it proves the section table and the RVA mapping.
TEST(PeReader, ReadsTheHeadersOfEachKindOfImage) {
  struct Case {
    const char* file;
    uint16_t magic;
    uint16_t machine;
    bool dll;
    const char* exportName;  // null: no export directory
  };
  const Case cases[] = {
      {"plugin64.dll", kPe32PlusMagic, 0x8664, true, "plugin64.dll"},
      {"plugin32.dll", kPe32Magic, 0x14C, true, "plugin32.dll"},
      {"tool64.exe", kPe32PlusMagic, 0x8664, false, nullptr},
      {"plugin64-signed.dll", kPe32PlusMagic, 0x8664, true, "plugin64.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PeFile file;
    PeHeaders headers;
    ASSERT_TRUE(ReadHeadersOf(PeFixture(c.file), &file, &headers));
    EXPECT_EQ(headers.magic, c.magic);
    EXPECT_EQ(headers.machine, c.machine);
    EXPECT_EQ(headers.IsDll(), c.dll);
    EXPECT_EQ(headers.IsPe32Plus(), c.magic == kPe32PlusMagic);
    ASSERT_EQ(headers.directories.size(), 16u);
    EXPECT_EQ(headers.checkSumOffset, headers.peOffset + 24 + 64u);
    EXPECT_EQ(headers.dataDirectoryOffset, headers.peOffset + 24 + (c.magic == kPe32Magic ? 96u : 112u));
    EXPECT_FALSE(headers.sections.empty());
    EXPECT_LE(headers.headersEnd, headers.sizeOfHeaders);
    const PeDataDirectory& exports = headers.directories[kExportDirectory];
    if (c.exportName == nullptr) {
      EXPECT_EQ(exports.size, 0u);
      continue;
    }
    unsigned char directory[40];
    ASSERT_TRUE(file.ReadAt(RvaToFileOffset(headers, exports.virtualAddress), directory, sizeof directory));
    const uint32_t nameRva = directory[12] | directory[13] << 8 | directory[14] << 16 | directory[15] << 24;
    std::string name;
    ASSERT_TRUE(file.ReadAt(RvaToFileOffset(headers, nameRva), std::string(c.exportName).size() + 1, &name));
    EXPECT_EQ(name, std::string(c.exportName) + '\0');
  }
}

TEST(PeReader, RvaToFileOffsetTakesTheFirstSectionThatHoldsTheRva) {
  PeHeaders headers;
  headers.sections = {{".a", 0x100, 0x1000, 0x200, 0x400},
                      {".b", 0x2000, 0x1000, 0x200, 0x800},  // overlaps .a: never chosen there
                      {".c", 0x10, 0xFFFFFFF8, 0x10, 0xFFFFFFF0}};
  EXPECT_EQ(RvaToFileOffset(headers, 0x1000), 0x400u);
  EXPECT_EQ(RvaToFileOffset(headers, 0x10FF), 0x4FFu);
  EXPECT_EQ(RvaToFileOffset(headers, 0x1100), 0x900u);  // past .a's VirtualSize, inside .b
  EXPECT_EQ(RvaToFileOffset(headers, 0x500), 0x500u);   // in no section: the RVA itself
  // A sum past 32 bits stays past the file instead of wrapping onto it.
  EXPECT_EQ(RvaToFileOffset(headers, 0xFFFFFFFF), 0xFFFFFFF7ull);
  EXPECT_EQ(RvaToFileOffset(headers, 0xFFFFFFFC), 0xFFFFFFF4ull);
  headers.sections[2].pointerToRawData = 0xFFFFFFFF;
  EXPECT_EQ(RvaToFileOffset(headers, 0xFFFFFFFC), 0x100000003ull);
}

TEST(PeReader, CertificateTableOfSignedAndUnsignedImages) {
  for (const char* name : {"plugin64-signed.dll", "plugin32-signed.dll", "tool64-signed.exe"}) {
    SCOPED_TRACE(name);
    PeFile file;
    PeHeaders headers;
    ASSERT_TRUE(ReadHeadersOf(PeFixture(name), &file, &headers));
    CertificateTable table;
    ASSERT_TRUE(ReadCertificateTable(file, headers, &table));
    ASSERT_TRUE(table.present);
    EXPECT_EQ(table.offset + table.size, file.Size());
    EXPECT_EQ(table.offset % 8, 0u);
    ASSERT_EQ(table.entries.size(), 1u);
    EXPECT_EQ(table.entries[0].offset, table.offset);
    EXPECT_EQ(table.entries[0].revision, kWinCertRevision2);
    EXPECT_EQ(table.entries[0].type, kWinCertTypePkcsSignedData);
    EXPECT_LE(table.size - table.entries[0].length, 7u);  // only the padding follows
    std::string der;
    ASSERT_TRUE(file.ReadAt(table.entries[0].DataOffset(), table.entries[0].DataSize(), &der));
    EXPECT_EQ(der[0], '\x30');  // a DER SEQUENCE
  }
  PeFile file;
  PeHeaders headers;
  ASSERT_TRUE(ReadHeadersOf(PeFixture("plugin64.dll"), &file, &headers));
  CertificateTable table;
  ASSERT_TRUE(ReadCertificateTable(file, headers, &table));
  EXPECT_FALSE(table.present);
  EXPECT_TRUE(table.entries.empty());
}

// Damaged copies of the signed PE32+ library: what the reader must refuse.
TEST(PeReader, RefusesCountsAndOffsetsBeyondTheFile) {
  const std::string signed64 = ReadFile(PeFixture("plugin64-signed.dll"));
  const Pe32PlusLayout at(signed64);
  const uint32_t tableOffset = GetLe32(signed64, at.certificateEntry);
  const uint32_t tableSize = GetLe32(signed64, at.certificateEntry + 4);
  const auto size = static_cast<uint32_t>(signed64.size());
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    bool headersRead;
    bool tableRead;
  };
  const Case cases[] = {
      {"intact", [](std::string*) {}, true, true},
      {"e_lfanew negative", [](std::string* b) { PutLe32(b, 60, 0x80000000u); }, false, false},
      {"e_lfanew past the end", [&](std::string* b) { PutLe32(b, 60, size - 23); }, false, false},
      {"e_lfanew at the last header", [&](std::string* b) { PutLe32(b, 60, size - 24); }, false, false},
      {"no PE signature", [&](std::string* b) { (*b)[at.pe + 1] = 'X'; }, false, false},
      {"unknown magic", [&](std::string* b) { PutLe16(b, at.pe + 24, 0x107); }, false, false},
      {"optional header too small", [&](std::string* b) { PutLe16(b, at.sizeOfOptionalHeader, 110); }, false,
       false},
      {"optional header past the end", [&](std::string* b) { PutLe16(b, at.sizeOfOptionalHeader, 0xFFFF); },
       false, false},
      {"65535 sections", [&](std::string* b) { PutLe16(b, at.numberOfSections, 0xFFFF); }, false, false},
      {"no data directories", [&](std::string* b) { PutLe32(b, at.numberOfRvaAndSizes, 0); }, true, true},
      {"huge directory count", [&](std::string* b) { PutLe32(b, at.numberOfRvaAndSizes, 0xFFFFFFFF); }, true,
       true},
      {"table size past the end", [&](std::string* b) { PutLe32(b, at.certificateEntry + 4, tableSize + 8); },
       true, false},
      {"table offset past the end", [&](std::string* b) { PutLe32(b, at.certificateEntry, size + 8); }, true,
       false},
      {"table over the headers", [&](std::string* b) { PutLe32(b, at.certificateEntry, 0x40); }, true, false},
      {"table size wraps", [&](std::string* b) { PutLe32(b, at.certificateEntry + 4, 0xFFFFFFF8u); }, true,
       false},
      {"entry length 0", [&](std::string* b) { PutLe32(b, tableOffset, 0); }, true, false},
      {"entry length 7", [&](std::string* b) { PutLe32(b, tableOffset, 7); }, true, false},
      {"entry past the table", [&](std::string* b) { PutLe32(b, tableOffset, tableSize + 1); }, true, false},
      {"entry length 0xFFFFFFFF", [&](std::string* b) { PutLe32(b, tableOffset, 0xFFFFFFFFu); }, true, false},
      {"table shorter than an entry header", [&](std::string* b) { PutLe32(b, at.certificateEntry + 4, 7); },
       true, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = signed64;
    c.damage(&bytes);
    WriteFile(dir.File("image"), bytes);
    PeFile file;
    PeHeaders headers;
    ASSERT_TRUE(file.Open(dir.File("image")));
    ASSERT_EQ(ReadPeHeaders(file, &headers), c.headersRead);
    if (!c.headersRead) continue;
    CertificateTable table;
    EXPECT_EQ(ReadCertificateTable(file, headers, &table), c.tableRead);
    EXPECT_EQ(table.entries.empty(), !c.tableRead || !table.present);
  }
}

// An optional header longer than its 16 directories, with a directory
// count to match, still gives 16 directories.
TEST(PeReader, NoMoreThanSixteenDataDirectories) {
  for (const char* name : {"plugin32.dll", "plugin64.dll"}) {
    SCOPED_TRACE(name);
    std::string image = ReadFile(PeFixture(name));
    const uint32_t pe = GetLe32(image, 60);
    const bool pe32 = std::string(name) == "plugin32.dll";
    PutLe16(&image, pe + 20, static_cast<uint16_t>((pe32 ? 96 : 112) + 8 * 18));
    PutLe32(&image, pe + 24 + (pe32 ? 92 : 108), 18);
    TempDir dir;
    WriteFile(dir.File("long.dll"), image);
    PeFile file;
    PeHeaders headers;
    ASSERT_TRUE(ReadHeadersOf(dir.File("long.dll"), &file, &headers));
    EXPECT_EQ(headers.numberOfRvaAndSizes, 18u);
    EXPECT_EQ(headers.directories.size(), kMaxDataDirectories);
  }
}

// Cut at every length up to past the section table: the headers are read
// only once all of them are there, and nothing reads out of bounds.
TEST(PeReader, TruncatedHeadersFailCleanly) {
  for (const char* name : {"plugin64.dll", "plugin32.dll"}) {
    SCOPED_TRACE(name);
    const std::string image = ReadFile(PeFixture(name));
    PeFile whole;
    PeHeaders full;
    ASSERT_TRUE(ReadHeadersOf(PeFixture(name), &whole, &full));
    const uint64_t optionalEnd = full.optionalHeaderOffset + full.sizeOfOptionalHeader;
    TempDir dir;
    for (size_t length = 0; length <= full.headersEnd + 8; ++length) {
      WriteFile(dir.File("cut"), image.substr(0, length));
      PeFile file;
      PeHeaders headers;
      ASSERT_TRUE(file.Open(dir.File("cut")));
      const bool read = ReadPeHeaders(file, &headers);
      EXPECT_EQ(read, length >= full.headersEnd && length >= optionalEnd) << length;
    }
  }
}

TEST(PeReader, ReadsRefuseRangesOutsideTheFile) {
  TempDir dir;
  WriteFile(dir.File("f"), std::string(100000, 'x'));
  PeFile file;
  ASSERT_TRUE(file.Open(dir.File("f")));
  EXPECT_EQ(file.Size(), 100000u);
  char buffer[8];
  EXPECT_TRUE(file.ReadAt(99992, buffer, 8));
  EXPECT_FALSE(file.ReadAt(99993, buffer, 8));
  EXPECT_FALSE(file.ReadAt(UINT64_MAX, buffer, 1));
  std::string out = "old";
  EXPECT_FALSE(file.ReadAt(1, 100000, &out));
  EXPECT_TRUE(out.empty());
  size_t total = 0;
  size_t largest = 0;
  EXPECT_TRUE(file.ReadRange(1, 99999, [&](std::string_view chunk) {
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    return true;
  }));
  EXPECT_EQ(total, 99999u);
  EXPECT_EQ(largest, PeFile::kChunkSize);
  EXPECT_FALSE(file.ReadRange(1, 100000, [](std::string_view) { return true; }));
  EXPECT_FALSE(file.ReadRange(0, 10, [](std::string_view) { return false; }));

  PeFile none;
  EXPECT_FALSE(none.Open(dir.File("missing")));
  EXPECT_FALSE(none.Open(dir.path()));  // a directory
  EXPECT_FALSE(none.ReadAt(0, buffer, 1));
}

// A FIFO is no image, and asking must not wait for a writer.
TEST(PeReader, AFifoIsNoImageAndDoesNotBlock) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::future<bool> answer = std::async(std::launch::async, [&] { return IsExecutableImage(fifo); });
  if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    close(open(fifo.c_str(), O_WRONLY));  // a writer lets the waiting open return
    answer.wait();
    FAIL() << "opening the FIFO waited for a writer";
  }
  EXPECT_FALSE(answer.get());
}

TEST(PeReader, IsExecutableImageLooksAtTheFirstTwoBytes) {
  struct Case {
    const char* name;
    const char* bytes;
    size_t size;
    bool expected;
  };
  const Case cases[] = {
      {"MZ alone", "MZ", 2, true},
      {"MZ then text", "MZ is no executable", 19, true},
      {"one byte", "M", 1, false},
      {"empty", "", 0, false},
      {"swapped", "ZM", 2, false},
      {"lower case", "mz", 2, false},
      {"text", "echo hello\n", 11, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File("f"), std::string(c.bytes, c.size));
    EXPECT_EQ(IsExecutableImage(dir.File("f")), c.expected);
  }
  EXPECT_TRUE(IsExecutableImage(PeFixture("plugin32.dll")));
  EXPECT_FALSE(IsExecutableImage(dir.File("missing")));
  EXPECT_FALSE(IsExecutableImage(dir.path()));
}

}  // namespace
}  // namespace tmrk
