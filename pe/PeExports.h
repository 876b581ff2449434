// The export directory of an image: the address of one exported name.
//
// Every count and RVA of the directory is checked against the file size
// before a table is read, and the name table is streamed, not held; each
// name is compared, never collected. A hostile directory therefore costs no
// memory beyond a fixed buffer and time linear in the file's size. Nothing
// here prints or traces.
#pragma once

#include <cstdint>
#include <string_view>

#include "pe/PeImage.h"

namespace tmrk {

inline constexpr size_t kExportDirectorySize = 40;
// The longest name the search reads; a longer one is compared as cut here.
inline constexpr size_t kMaxExportNameRead = 1023;

// The RVA that the export address table holds for the first entry of the
// name table (in table order) equal to name, byte for byte. Its ordinal is
// an index into the address table, not biased by the ordinal base. False
// when the image has no export directory (or one smaller than its fixed
// part), a table lies outside the file, a name before the match cannot be
// read or is empty, no name matches, or the ordinal is past the address
// table.
[[nodiscard]] bool FindExportAddress(const PeFile& file, const PeHeaders& headers, std::string_view name,
                                     uint32_t* rva);

}  // namespace tmrk
