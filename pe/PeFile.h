// PeFile: a read-only view of an image file for the PE reader. Every read is
// positioned, exact and checked against the file size first, so a header
// field that points past the end fails the read instead of reading garbage.
// Ranges are delivered in bounded chunks: hashing a large image costs a
// fixed amount of memory. Reads take no lock and change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tmrk {

class PeFile {
 public:
  // Receives each chunk in file order; returning false stops the read.
  using ChunkSink = std::function<bool(std::string_view chunk)>;

  static constexpr size_t kChunkSize = 64 * 1024;

  PeFile() = default;
  ~PeFile();
  PeFile(const PeFile&) = delete;
  PeFile& operator=(const PeFile&) = delete;

  // Opens a regular file for reading and takes its size once. False (last
  // error from errno) when it cannot be opened or is no regular file.
  [[nodiscard]] bool Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Size() const { return size_; }

  // Reads exactly count bytes at offset; false when they are not all inside
  // the file or the read fails.
  [[nodiscard]] bool ReadAt(uint64_t offset, void* buffer, size_t count) const;
  [[nodiscard]] bool ReadAt(uint64_t offset, size_t count, std::string* out) const;

  // Delivers [offset, offset + count) in chunks of at most kChunkSize bytes.
  [[nodiscard]] bool ReadRange(uint64_t offset, uint64_t count, const ChunkSink& sink) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// True when the file can be opened and begins with the two bytes 0x4D 0x5A
// ("MZ"); false for shorter or unreadable files.
bool IsExecutableImage(const std::string& path);

}  // namespace tmrk
