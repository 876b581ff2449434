#include "nettime/TimeClients.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Trace.h"
#include "nettime/Socket.h"

namespace tmrk {
namespace {

// Seconds from 1900-01-01 (both protocols' epoch) to 1970-01-01.
constexpr int64_t kEpochOffset = 2208988800;
// 2^32 - kEpochOffset: added modulo 2^32, the RFC 868 client never goes
// negative and wraps instead.
constexpr uint32_t kEpochOffsetModular = 2085978496u;
static_assert(static_cast<uint64_t>(kEpochOffset) + kEpochOffsetModular == (uint64_t{1} << 32));

constexpr int kRfc868ReadAttempts = 5;
constexpr size_t kRfc868ReplySize = 4;
constexpr size_t kRfc868BufferSize = 8;

constexpr size_t kNtpPacketSize = 48;
constexpr size_t kNtpTransmitSecondsOffset = 40;
// Leap indicator 0, version 3, mode 3 (client).
constexpr unsigned char kNtpRequestHead = 0x1B;

std::atomic<uint16_t> rfc868PortForTesting{0};
std::atomic<uint16_t> ntpPortForTesting{0};

uint16_t Rfc868Port() {
  const uint16_t port = rfc868PortForTesting.load();
  return port != 0 ? port : kRfc868Port;
}

uint16_t NtpPort() {
  const uint16_t port = ntpPortForTesting.load();
  return port != 0 ? port : kNtpPort;
}

int EffectiveTimeout(int timeoutMs) { return timeoutMs < 0 ? kDefaultTimeoutMs : timeoutMs; }

uint32_t BigEndian32(std::string_view bytes) {
  const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

std::string_view Received(const unsigned char* buffer, size_t count) {
  return {reinterpret_cast<const char*>(buffer), count};
}

bool ReadLocalClock(int64_t* time) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    TraceErrno(errno, "clock_gettime");
    return false;
  }
  *time = static_cast<int64_t>(now.tv_sec);
  return true;
}

// A reply that does not carry a time: last error and trace line.
void TraceBadReply(const std::string& what) {
  SetLastErrorCode(E_INVALIDARG_CODE);
  TraceError(E_INVALIDARG_CODE, what);
}

}  // namespace

bool ReadRfc868Reply(std::string_view reply, int64_t* time) {
  *time = 0;
  if (reply.size() != kRfc868ReplySize) return false;
  const uint32_t seconds1970 = BigEndian32(reply) + kEpochOffsetModular;
  *time = static_cast<int64_t>(seconds1970);
  return true;
}

bool ReadNtpReply(std::string_view reply, int64_t* time) {
  *time = 0;
  // Without the full packet the transmit time is not there; zero seconds
  // mean the server has no time to give (it would read as 1900).
  if (reply.size() < kNtpPacketSize) {
    TraceBadReply("NTP reply of " + std::to_string(reply.size()) + " bytes, 48 expected");
    return false;
  }
  const uint32_t seconds1900 = BigEndian32(reply.substr(kNtpTransmitSecondsOffset));
  if (seconds1900 == 0) {
    TraceBadReply("NTP reply without a transmit time");
    return false;
  }
  *time = static_cast<int64_t>(seconds1900) - kEpochOffset;
  return true;
}

bool QueryRfc868Time(const std::string* server, int timeoutMs, int64_t* time) {
  *time = 0;
  if (server == nullptr || server->empty()) return ReadLocalClock(time);

  const int waitMs = EffectiveTimeout(timeoutMs);
  net::Socket socket;
  if (!socket.ConnectToFirstAddress(*server, Rfc868Port(), net::SocketKind::stream, waitMs)) {
    return false;
  }
  // A reply split over several segments is not put together: only one
  // receive of exactly four bytes counts, any other length uses an attempt.
  std::array<unsigned char, kRfc868BufferSize> buffer{};
  for (int attempt = 0; attempt < kRfc868ReadAttempts; ++attempt) {
    if (!socket.WaitReadable(waitMs)) return false;
    size_t received = 0;
    if (!socket.Receive(buffer.data(), buffer.size(), &received)) return false;
    if (received == 0) {
      SetLastErrorCode(E_FAIL_CODE);
      TraceError(E_FAIL_CODE, "Connection closed, no time received");
      return false;
    }
    if (ReadRfc868Reply(Received(buffer.data(), received), time)) return true;
  }
  ClearLastError();
  TraceError(0, "Time out, no data received");
  return false;
}

bool QueryNtpTime(const std::string& server, int timeoutMs, int64_t* time) {
  *time = 0;
  if (server.empty()) return ReadLocalClock(time);

  std::array<unsigned char, kNtpPacketSize> packet{};
  packet[0] = kNtpRequestHead;
  net::Socket socket;
  if (!socket.ConnectToFirstAddress(server, NtpPort(), net::SocketKind::datagram,
                                    EffectiveTimeout(timeoutMs))) {
    return false;
  }
  if (!socket.SendAll({reinterpret_cast<const char*>(packet.data()), packet.size()})) return false;
  if (!socket.SetReceiveTimeout(EffectiveTimeout(timeoutMs))) return false;
  packet.fill(0);
  size_t received = 0;
  if (!socket.Receive(packet.data(), packet.size(), &received)) return false;
  return ReadNtpReply(Received(packet.data(), received), time);
}

void SetTimePortsForTesting(uint16_t rfc868Port, uint16_t ntpPort) {
  rfc868PortForTesting.store(rfc868Port);
  ntpPortForTesting.store(ntpPort);
}

}  // namespace tmrk
