// A library's plugin signature slot: the export table walk behind it must
// stay inside the file, and a slot it finds lies wholly inside the file.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "plugin/PluginSlot.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile memory;
  memory.Fill(data, size);
  std::string slot;
  uint64_t offset = 0;
  if (FindPluginSignatureSlot(memory.path(), &slot, &offset)) {
    fuzz::Require(slot.size() == 128 && offset <= size && 128 <= size - offset, "the slot lies inside the file");
    fuzz::Require(slot == std::string(reinterpret_cast<const char*>(data) + offset, 128), "the slot holds the file's bytes");
  } else {
    fuzz::Require(slot.empty() && offset == 0, "no slot leaves nothing behind");
  }
  return 0;
}
