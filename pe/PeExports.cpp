#include "pe/PeExports.h"

#include <cstring>

#include "pe/LittleEndian.h"

namespace tmrk {
namespace {

// A table of count entries of width bytes at offset lies inside the file.
bool TableFits(const PeFile& file, uint64_t offset, uint32_t count, uint64_t width) {
  return offset <= file.Size() && uint64_t{count} * width <= file.Size() - offset;
}

enum class NameMatch { equal, different, unreadable };

// The name at offset read as far as its zero byte, the end of the file or
// kMaxExportNameRead bytes, compared with name. Only name's length and one
// byte more are read: that decides equality.
NameMatch CompareName(const PeFile& file, uint64_t offset, std::string_view name) {
  if (offset >= file.Size()) return NameMatch::unreadable;
  unsigned char bytes[kMaxExportNameRead];
  const uint64_t available = file.Size() - offset;
  size_t want = name.size() < kMaxExportNameRead ? name.size() + 1 : kMaxExportNameRead;
  if (want > available) want = static_cast<size_t>(available);
  if (!file.ReadAt(offset, bytes, want)) return NameMatch::unreadable;
  if (bytes[0] == 0) return NameMatch::unreadable;  // an empty name ends the search as a fault
  // A name that fills the read without its zero byte is longer than name,
  // unless the file or the cut ends it there.
  const size_t length = strnlen(reinterpret_cast<const char*>(bytes), want);
  if (length != name.size()) return NameMatch::different;
  return std::memcmp(bytes, name.data(), length) == 0 ? NameMatch::equal : NameMatch::different;
}

}  // namespace

bool FindExportAddress(const PeFile& file, const PeHeaders& headers, std::string_view name, uint32_t* rva) {
  *rva = 0;
  if (!headers.HasDirectory(kExportDirectory) || name.empty()) return false;
  const PeDataDirectory& entry = headers.directories[kExportDirectory];
  if (entry.size < kExportDirectorySize) return false;
  unsigned char directory[kExportDirectorySize];
  if (!file.ReadAt(RvaToFileOffset(headers, entry.virtualAddress), directory, sizeof directory)) return false;
  const uint32_t numberOfFunctions = Le32(directory + 20);
  const uint32_t numberOfNames = Le32(directory + 24);
  const uint64_t functions = RvaToFileOffset(headers, Le32(directory + 28));
  const uint64_t names = RvaToFileOffset(headers, Le32(directory + 32));
  const uint64_t ordinals = RvaToFileOffset(headers, Le32(directory + 36));
  if (!TableFits(file, functions, numberOfFunctions, 4) || !TableFits(file, names, numberOfNames, 4) ||
      !TableFits(file, ordinals, numberOfNames, 2)) {
    return false;
  }

  // The name table streams through in chunks; a chunk holds whole entries.
  bool found = false;
  uint32_t index = 0;
  (void)file.ReadRange(names, uint64_t{numberOfNames} * 4, [&](std::string_view chunk) {
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    for (size_t at = 0; at + 4 <= chunk.size(); at += 4, ++index) {
      switch (CompareName(file, RvaToFileOffset(headers, Le32(p + at)), name)) {
        case NameMatch::equal: found = true; return false;
        case NameMatch::unreadable: return false;
        case NameMatch::different: break;
      }
    }
    return true;
  });
  // A read fault, an unreadable name and the end of the table all stop the
  // walk without a match.
  if (!found) return false;

  unsigned char ordinal[2];
  if (!file.ReadAt(ordinals + uint64_t{index} * 2, ordinal, sizeof ordinal)) return false;
  const uint16_t functionIndex = Le16(ordinal);
  if (functionIndex >= numberOfFunctions) return false;
  unsigned char address[4];
  if (!file.ReadAt(functions + uint64_t{functionIndex} * 4, address, sizeof address)) return false;
  *rva = Le32(address);
  return true;
}

}  // namespace tmrk
