// The PE reader: the DOS header, the PE32 and PE32+ optional headers, the
// data directories, the section table, RVA to file offset, and the
// certificate table with its WIN_CERTIFICATE entries. It serves both the
// Authenticode check and the plugin slot, so it only reads and validates
// structure; what a caller demands beyond that (a DLL, PE32+) is its own
// check.
//
// Every count and offset taken from the file is checked against the file
// size, as a subtraction that cannot overflow, before it is used: a hostile
// image fails with false and costs no more than its size. Nothing here
// prints or traces; false means "not a well-formed image" or "cannot read".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/PeFile.h"

namespace tmrk {

inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;
inline constexpr uint16_t kImageFileDll = 0x2000;
inline constexpr size_t kExportDirectory = 0;
inline constexpr size_t kCertificateDirectory = 4;
inline constexpr size_t kMaxDataDirectories = 16;
inline constexpr uint16_t kWinCertRevision2 = 0x0200;
inline constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

struct PeDataDirectory {
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
};

struct PeSection {
  std::string name;  // up to 8 bytes, without the padding zeros
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
};

struct PeHeaders {
  uint32_t peOffset = 0;  // e_lfanew: where "PE\0\0" starts
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t sizeOfOptionalHeader = 0;
  uint16_t magic = 0;  // kPe32Magic or kPe32PlusMagic
  uint32_t sizeOfHeaders = 0;
  uint32_t numberOfRvaAndSizes = 0;  // as written; directories holds the usable ones
  uint64_t optionalHeaderOffset = 0;
  uint64_t checkSumOffset = 0;
  uint64_t dataDirectoryOffset = 0;  // file offset of directory 0
  uint64_t sectionTableOffset = 0;
  uint64_t headersEnd = 0;  // first byte after the section table
  // The directories that NumberOfRvaAndSizes announces and the optional
  // header really holds, at most 16.
  std::vector<PeDataDirectory> directories;
  std::vector<PeSection> sections;  // in table order

  bool IsPe32Plus() const { return magic == kPe32PlusMagic; }
  bool IsDll() const { return (characteristics & kImageFileDll) != 0; }
  bool HasDirectory(size_t index) const { return index < directories.size(); }
  // File offset of the 8-byte entry of directory index; HasDirectory(index)
  // must hold.
  uint64_t DirectoryEntryOffset(size_t index) const { return dataDirectoryOffset + 8 * index; }
};

// Reads and validates the headers and the section table.
[[nodiscard]] bool ReadPeHeaders(const PeFile& file, PeHeaders* headers);

// The file offset of an RVA: the first section in table order with
// VirtualAddress <= rva < VirtualAddress + VirtualSize gives
// rva - VirtualAddress + PointerToRawData; otherwise the RVA itself. The sum
// is 64-bit, so a huge PointerToRawData points past the file (and the read
// there fails) rather than wrapping onto some other bytes.
uint64_t RvaToFileOffset(const PeHeaders& headers, uint32_t rva);

struct WinCertificate {
  uint64_t offset = 0;  // file offset of the entry's 8-byte header
  uint32_t length = 0;  // dwLength: header and data, without the padding
  uint16_t revision = 0;
  uint16_t type = 0;
  uint64_t DataOffset() const { return offset + 8; }
  uint32_t DataSize() const { return length - 8; }
};

struct CertificateTable {
  bool present = false;  // the directory entry names a non-empty table
  uint64_t offset = 0;   // a file offset, not an RVA
  uint32_t size = 0;
  std::vector<WinCertificate> entries;
};

// More entries than this mark a damaged table; real images carry one.
inline constexpr size_t kMaxCertificateEntries = 64;

// Locates the certificate table and walks its entries, each aligned to 8
// bytes. True with present false when the image has no table. False, with
// present, offset and size filled but no entries, when the table lies
// outside the file or over the headers, holds no entry, or an entry is
// shorter than its header or runs past the table.
[[nodiscard]] bool ReadCertificateTable(const PeFile& file, const PeHeaders& headers,
                                        CertificateTable* table);

}  // namespace tmrk
