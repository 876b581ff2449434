// The committed image fixtures and damage helpers for the image tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace tmrk::test {

// Path of a file in tests/data/pe.
inline std::string PeFixture(const std::string& name) { return std::string(TMRK_TEST_DATA) + "/pe/" + name; }

inline uint32_t GetLe32(const std::string& bytes, size_t offset) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

inline void PutLe32(std::string* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

inline void PutLe16(std::string* bytes, size_t offset, uint16_t value) {
  (*bytes)[offset] = static_cast<char>(value);
  (*bytes)[offset + 1] = static_cast<char>(value >> 8);
}

// Offsets in a PE32+ image, from its e_lfanew.
struct Pe32PlusLayout {
  size_t pe, numberOfSections, sizeOfOptionalHeader, checkSum, numberOfRvaAndSizes, certificateEntry;
  explicit Pe32PlusLayout(const std::string& image)
      : pe(GetLe32(image, 60)),
        numberOfSections(pe + 6),
        sizeOfOptionalHeader(pe + 20),
        checkSum(pe + 24 + 64),
        numberOfRvaAndSizes(pe + 24 + 108),
        certificateEntry(pe + 24 + 112 + 4 * 8) {}
};

}  // namespace tmrk::test

namespace tmrk::test {

// Sets or clears one environment variable for a scope and puts the old value
// back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tmrk::test
