// Tiny in-process time servers for the tests: an RFC 868 server on TCP and an
// NTP server on UDP, each bound to a loopback address on a free port and
// served by one thread that the destructor stops and joins. They never talk
// to anything but the clients of the test that started them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tmrk::test {

// Whether ::1 can be bound here; tests of the IPv6 loopback skip without it.
bool HasIpv6Loopback();

// The four bytes of a 32-bit count of seconds since 1900, big-endian.
std::string SecondsSince1900(uint32_t seconds);

// A 48-byte NTP reply whose transmit seconds are the given count.
std::string NtpReply(uint32_t transmitSeconds);

// A loopback port where no server is: for a stream a bound socket that does
// not listen, for datagrams a port whose socket was closed again.
class ClosedPort {
 public:
  ClosedPort(const std::string& loopback, int type);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  bool ok() const { return fd_ != -1; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;  // -2: the port was found and its socket closed
  uint16_t port_ = 0;
};

// A loopback port whose listener never accepts and whose backlog is full:
// the kernel drops every further SYN, as a host that drops packets would, so a
// connect there waits until it gives up by itself.
class FullBacklogPort {
 public:
  explicit FullBacklogPort(const std::string& loopback);
  ~FullBacklogPort();
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;
  // True once a connect was seen to hang there.
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::vector<int> connections_;  // the ones that filled the backlog, and the one that hung
  uint16_t port_ = 0;
  bool ok_ = false;
};

// What an RFC 868 server sends on each connection: after delayMs, the bytes
// in one write.
struct Chunk {
  std::string bytes;
  int delayMs = 0;
};

class Rfc868Server {
 public:
  // Sends the chunks on every connection, then closes it; with holdOpen it
  // keeps the connection until the client closes it or the server stops.
  Rfc868Server(const std::string& loopback, std::vector<Chunk> chunks, bool holdOpen = false);
  ~Rfc868Server();
  Rfc868Server(const Rfc868Server&) = delete;
  Rfc868Server& operator=(const Rfc868Server&) = delete;
  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  bool Pause(int ms);  // false when the server is stopping

  std::vector<Chunk> chunks_;
  bool holdOpen_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class NtpServer {
 public:
  // Answers every request with reply, or never without one.
  NtpServer(const std::string& loopback, std::optional<std::string> reply);
  ~NtpServer();
  NtpServer(const NtpServer&) = delete;
  NtpServer& operator=(const NtpServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  void Serve();

  std::optional<std::string> reply_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tmrk::test
