#include "pe/PeImage.h"

#include <algorithm>
#include <cstring>

#include "pe/LittleEndian.h"

namespace tmrk {
namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kLfanewOffset = 60;
constexpr size_t kSignatureAndFileHeaderSize = 24;  // "PE\0\0" + IMAGE_FILE_HEADER
constexpr size_t kSectionHeaderSize = 40;
// Fixed part of the optional header before the data directories.
constexpr uint16_t kPe32FixedSize = 96;
constexpr uint16_t kPe32PlusFixedSize = 112;
constexpr size_t kOptionalHeaderMaxRead = kPe32PlusFixedSize + 8 * kMaxDataDirectories;

}  // namespace

bool ReadPeHeaders(const PeFile& file, PeHeaders* headers) {
  *headers = PeHeaders();
  const uint64_t size = file.Size();

  unsigned char dos[kDosHeaderSize];
  if (!file.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const auto lfanew = static_cast<int32_t>(Le32(dos + kLfanewOffset));
  if (lfanew < 0) return false;
  PeHeaders h;
  h.peOffset = static_cast<uint32_t>(lfanew);
  if (size < kSignatureAndFileHeaderSize || h.peOffset > size - kSignatureAndFileHeaderSize) return false;

  unsigned char fileHeader[kSignatureAndFileHeaderSize];
  if (!file.ReadAt(h.peOffset, fileHeader, sizeof fileHeader)) return false;
  if (std::memcmp(fileHeader, "PE\0\0", 4) != 0) return false;
  h.machine = Le16(fileHeader + 4);
  const uint16_t numberOfSections = Le16(fileHeader + 6);
  h.sizeOfOptionalHeader = Le16(fileHeader + 20);
  h.characteristics = Le16(fileHeader + 22);

  // The whole declared optional header must be inside the file.
  h.optionalHeaderOffset = h.peOffset + kSignatureAndFileHeaderSize;
  if (h.sizeOfOptionalHeader < 2 || h.sizeOfOptionalHeader > size - h.optionalHeaderOffset) return false;
  const size_t readSize = h.sizeOfOptionalHeader < kOptionalHeaderMaxRead ? h.sizeOfOptionalHeader
                                                                           : kOptionalHeaderMaxRead;
  unsigned char optional[kOptionalHeaderMaxRead];
  if (!file.ReadAt(h.optionalHeaderOffset, optional, readSize)) return false;
  h.magic = Le16(optional);
  uint16_t fixedSize;
  if (h.magic == kPe32Magic) {
    fixedSize = kPe32FixedSize;
  } else if (h.magic == kPe32PlusMagic) {
    fixedSize = kPe32PlusFixedSize;
  } else {
    return false;
  }
  if (h.sizeOfOptionalHeader < fixedSize) return false;
  // SizeOfHeaders and CheckSum sit at the same place in both forms.
  h.sizeOfHeaders = Le32(optional + 60);
  h.checkSumOffset = h.optionalHeaderOffset + 64;
  h.numberOfRvaAndSizes = Le32(optional + fixedSize - 4);
  h.dataDirectoryOffset = h.optionalHeaderOffset + fixedSize;

  // The PE32 header is 16 bytes shorter, so the read can hold 18 entries:
  // only 16 exist.
  size_t directoryCount = std::min((readSize - fixedSize) / 8, kMaxDataDirectories);
  if (h.numberOfRvaAndSizes < directoryCount) directoryCount = h.numberOfRvaAndSizes;
  h.directories.resize(directoryCount);
  for (size_t i = 0; i < directoryCount; ++i) {
    const unsigned char* entry = optional + fixedSize + 8 * i;
    h.directories[i].virtualAddress = Le32(entry);
    h.directories[i].size = Le32(entry + 4);
  }

  h.sectionTableOffset = h.optionalHeaderOffset + h.sizeOfOptionalHeader;
  if (h.sectionTableOffset > size ||
      numberOfSections > (size - h.sectionTableOffset) / kSectionHeaderSize) {
    return false;
  }
  h.headersEnd = h.sectionTableOffset + uint64_t{numberOfSections} * kSectionHeaderSize;
  std::string table;
  if (!file.ReadAt(h.sectionTableOffset, static_cast<size_t>(h.headersEnd - h.sectionTableOffset), &table)) {
    return false;
  }
  h.sections.resize(numberOfSections);
  for (size_t i = 0; i < numberOfSections; ++i) {
    const auto* entry = reinterpret_cast<const unsigned char*>(table.data()) + i * kSectionHeaderSize;
    PeSection& s = h.sections[i];
    s.name.assign(reinterpret_cast<const char*>(entry), strnlen(reinterpret_cast<const char*>(entry), 8));
    s.virtualSize = Le32(entry + 8);
    s.virtualAddress = Le32(entry + 12);
    s.sizeOfRawData = Le32(entry + 16);
    s.pointerToRawData = Le32(entry + 20);
  }
  *headers = std::move(h);
  return true;
}

uint64_t RvaToFileOffset(const PeHeaders& headers, uint32_t rva) {
  for (const PeSection& s : headers.sections) {
    // rva - VirtualAddress < VirtualSize cannot overflow where the sum could.
    if (s.virtualAddress <= rva && rva - s.virtualAddress < s.virtualSize) {
      return uint64_t{rva - s.virtualAddress} + s.pointerToRawData;
    }
  }
  return rva;
}

bool ReadCertificateTable(const PeFile& file, const PeHeaders& headers, CertificateTable* table) {
  *table = CertificateTable();
  if (!headers.HasDirectory(kCertificateDirectory)) return true;
  const PeDataDirectory& dir = headers.directories[kCertificateDirectory];
  if (dir.virtualAddress == 0 || dir.size == 0) return true;

  // On failure the caller still learns that a table was announced.
  table->present = true;
  table->offset = dir.virtualAddress;  // the one directory that holds a file offset
  table->size = dir.size;
  const uint64_t size = file.Size();
  if (table->offset < headers.headersEnd || table->offset > size || table->size > size - table->offset) {
    return false;
  }
  std::vector<WinCertificate> entries;
  uint64_t position = 0;  // relative to the table
  while (table->size - position >= 8) {
    unsigned char header[8];
    if (!file.ReadAt(table->offset + position, header, sizeof header)) return false;
    WinCertificate entry;
    entry.offset = table->offset + position;
    entry.length = Le32(header);
    entry.revision = Le16(header + 4);
    entry.type = Le16(header + 6);
    if (entry.length < 8 || entry.length > table->size - position ||
        entries.size() == kMaxCertificateEntries) {
      return false;
    }
    entries.push_back(entry);
    const uint64_t padded = (uint64_t{entry.length} + 7) & ~uint64_t{7};
    if (padded >= table->size - position) break;
    position += padded;
  }
  if (entries.empty()) return false;
  table->entries = std::move(entries);
  return true;
}

}  // namespace tmrk
