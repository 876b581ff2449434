// SignedFile: the one way the signature container reads and changes a target
// file. Positioned reads and writes with exact counts, chunked reading of a
// leading stretch, truncation at the current position, and, under force, a
// read-only file made writable while open and given back its exact mode on
// Close.
//
// Read-only means no write bit at all in the mode, for root too. An update
// open takes an exclusive flock, a read open a shared one; a conflicting open
// fails at once. Offsets are 64-bit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tmrk {

class SignedFile {
 public:
  enum class Origin { start, current, end };
  // Receives each chunk in file order; returning false stops the read.
  using ChunkSink = std::function<bool(std::string_view chunk)>;

  static constexpr size_t kChunkSize = 4096;
  // How much ReadChunks reads from the file at once: one read per chunk
  // costs a third more time on a large file than hashing it does.
  static constexpr size_t kReadBlockSize = 256 * 1024;

  SignedFile() = default;
  ~SignedFile();
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;

  // Without force a failed update open traces 6009, whatever the cause.
  [[nodiscard]] bool Open(const std::string& path, bool forUpdate, bool force);
  // False when no file was open, or when the saved mode could not be put back.
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }

  // File length in bytes, or -1 when it cannot be read; the position stays.
  int64_t Size() const;
  void SetRemaining(uint64_t count) { remaining_ = count; }
  uint64_t Remaining() const { return remaining_; }

  // Delivers the next `remaining` bytes in chunks of at most 4096 bytes, every
  // chunk but the last full, reading kReadBlockSize bytes (at most) at a
  // time; that block is all that is held. A read that comes up short (the
  // file is shorter than announced) delivers its whole chunks only and
  // fails. When the sink stops the read, position and count stand just past
  // the chunk it was given.
  [[nodiscard]] bool ReadChunks(const ChunkSink& sink);
  [[nodiscard]] bool ReadChunks(std::vector<std::string>* chunks);

  [[nodiscard]] bool ReadExact(void* buffer, size_t count, size_t* read);
  [[nodiscard]] bool WriteExact(const void* data, size_t count, size_t* written);
  [[nodiscard]] bool Seek(int64_t offset, Origin origin);
  [[nodiscard]] bool Position(int64_t* position) const;
  [[nodiscard]] bool TruncateHere();

 private:
  bool OpenOnce(const std::string& path, bool forUpdate);

  int fd_ = -1;
  uint64_t remaining_ = 0;
  std::string liftedPath_;
  mode_t savedPermissions_ = 0;
};

}  // namespace tmrk
