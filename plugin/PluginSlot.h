// The slot of a library that can carry a plugin signature: the 128 bytes of
// the file at the file offset of its export "TMRK_PLUGIN_SIGNATURE". Only a
// PE32+ image marked as a DLL has one. The check reads the slot and the sign
// command overwrites it; nothing else of the file is ever changed.
#pragma once

#include <cstdint>
#include <string>

namespace tmrk {

inline constexpr const char* kPluginSignatureName = "TMRK_PLUGIN_SIGNATURE";

// The slot's bytes and its file offset. False when the file is no PE32+ DLL
// with an optional header of at least 120 bytes and an export directory,
// exports no such name, or its slot does not lie wholly inside the file; the
// last error says which. Nothing is traced.
[[nodiscard]] bool FindPluginSignatureSlot(const std::string& path, std::string* slot, uint64_t* offset);

// Overwrites the 128 bytes at offset with signature, which must be exactly
// that long, under the exclusive lock the text signer takes. The file keeps
// its size and mode; a read-only file (no write bit) is refused, for root
// too. A write that fails part-way puts the old bytes back. False (last
// error set) when nothing was written.
[[nodiscard]] bool WritePluginSignatureSlot(const std::string& path, uint64_t offset, const std::string& signature);

}  // namespace tmrk
