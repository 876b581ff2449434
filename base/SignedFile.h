// SignedFile: the one way the signature container reads and changes a target
// file. Positioned reads and writes with exact counts, chunked reading of a
// leading stretch, truncation at the current position, and, under force, a
// read-only file made writable while open and given back its exact mode on
// Close.
//
// Read-only means no write bit at all in the mode, for root too. An update
// open takes an exclusive flock, a read open a shared one. An update open
// waits a few seconds for other openers to let go, since another run on the
// same file is over soon; a read open fails at once unless its caller asks it
// to wait. Under force the mode is read, lifted and put back through the
// open descriptor while the lock is held, so no other run sees the lifted
// mode as the file's own and no file swapped in under the path is touched.
// Offsets are 64-bit.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  // How long an update open waits for the lock before it gives up.
  static constexpr std::chrono::milliseconds kUpdateLockWait{5000};

  // Without force a failed update open traces 6009, whatever the cause. A
  // lock still held by another opener after lockWait fails the open with
  // EWOULDBLOCK in the last error.
  [[nodiscard]] bool Open(const std::string& path, bool forUpdate, bool force,
                          std::chrono::milliseconds lockWait);
  [[nodiscard]] bool Open(const std::string& path, bool forUpdate, bool force) {
    return Open(path, forUpdate, force, forUpdate ? kUpdateLockWait : std::chrono::milliseconds(0));
  }
  // False when no file was open, or when the saved mode could not be put
  // back; the mode goes back before the lock is let go.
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
  // Makes written bytes durable before the next step relies on them.
  [[nodiscard]] bool Sync();
  // False, with EFBIG in the last error, when the process may not make a
  // file this large (its file-size limit): a change that needs the room is
  // refused before it begins instead of failing half-way.
  [[nodiscard]] bool MayGrowTo(int64_t size) const;

 private:
  bool Lock(bool exclusive, std::chrono::milliseconds wait);
  bool LiftReadOnly(const std::string& path, bool force);

  int fd_ = -1;       // reads and writes
  int lockFd_ = -1;   // holds the lock when a forced open needed a second descriptor
  uint64_t remaining_ = 0;
  bool lifted_ = false;
  mode_t savedPermissions_ = 0;
};

// Opens path for update and succeeds only when it still names the file that
// `opened` is open on (same device and inode): a path swapped since the
// first open must not receive the update.
[[nodiscard]] bool ReopenSameFile(int opened, const std::string& path, int* reopened);

}  // namespace tmrk
