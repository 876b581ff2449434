/*
 * Loopback peers for tests of time clients, each built on a helper that binds a numeric loopback
 * address to a port the kernel picks and reports that port. ClosedPort and FullBacklogPort only
 * set up a port state in their constructors and hold descriptors until destruction. Rfc868Server
 * and NtpServer start one thread in the constructor, which runs Serve until the destructor writes
 * to the stop pipe and joins it. Every wait in a serving thread also polls the stop pipe's read
 * end, so a stop ends a pending accept, receive, chunk delay or held connection. Descriptors are
 * closed only after the join.
 */
#include "tests/TimeTestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tmrk::test {
namespace {

// Binds a new socket to loopback (a numeric IPv4 or IPv6 address) on a free
// port; -1 on failure.
int BindLoopback(const std::string& loopback, int type, uint16_t* port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // Both pointers alias the same storage; only the one matching the parsed family is filled and
  // read back.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // IPv4 is tried first; a host name such as "localhost" parses as neither family and gives -1.
  if (inet_pton(AF_INET, loopback.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, loopback.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port in storage is still zero from value-initialization, so bind takes a free port, and
  // getsockname writes the chosen address back into the same storage and length.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

// Setting -1 after closing makes a second call on the same variable do nothing.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Nothing ever reads the pipe, so one byte leaves the read end readable for every later poll, in
// WaitFor and Pause alike.
void SignalStop(int stopPipe[2]) {
  if (stopPipe[1] >= 0) {
    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
  }
}

// Waits for fd to be readable or the stop pipe to fire; true for fd.
bool WaitFor(int fd, int stopFd, int timeoutMs = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or error gives false, and so does a readable stop pipe even when fd is ready too,
    // so a stop wins over pending work; an interrupted poll restarts with the full timeout.
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

}  // namespace

bool HasIpv6Loopback() {
  uint16_t port = 0;
  const int fd = BindLoopback("::1", SOCK_STREAM, &port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string SecondsSince1900(uint32_t seconds) {
  // Each cast keeps the low byte of the shifted value, e.g. 0x01020304 gives bytes 01 02 03 04.
  return {static_cast<char>(seconds >> 24), static_cast<char>(seconds >> 16),
          static_cast<char>(seconds >> 8), static_cast<char>(seconds)};
}

std::string NtpReply(uint32_t transmitSeconds) {
  std::string reply(48, '\0');
  reply[0] = 0x1C;  // version 3, mode 4 (server)
  // The transmit timestamp's seconds occupy bytes 40 to 43; the remaining bytes stay zero apart
  // from the first byte and the fraction.
  reply.replace(40, 4, SecondsSince1900(transmitSeconds));
  reply.replace(44, 4, "\x80\x00\x00\x00", 4);  // half a second, which the client ignores
  return reply;
}

ClosedPort::ClosedPort(const std::string& loopback, int type) {
  fd_ = BindLoopback(loopback, type, &port_);
  // A bound datagram socket takes every datagram sent to it; only a port
  // without a socket makes the kernel answer "port unreachable".
  if (type == SOCK_DGRAM && fd_ >= 0) {
    close(fd_);
    // -2 keeps ok() true for a datagram port whose socket is gone; a bind that reported port 0
    // counts as failure.
    fd_ = port_ != 0 ? -2 : -1;
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

FullBacklogPort::FullBacklogPort(const std::string& loopback) {
  listenFd_ = BindLoopback(loopback, SOCK_STREAM, &port_);
  if (listenFd_ < 0 || listen(listenFd_, 0) != 0) return;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The bound address with its port is the target of every connect below.
  if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  // Connects until one is not answered within 200 ms; a backlog of 0 holds
  // one or two connections, so a few tries are plenty.
  for (int i = 0; i < 16 && !ok_; ++i) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    connections_.push_back(fd);
    // An immediate connect was taken into the backlog, so the loop keeps filling it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd entry{fd, POLLOUT, 0};
    // ok_ is set only when the connect is still pending after 200 ms; one that completes or fails
    // in time reports POLLOUT and the loop tries again, so 16 answered attempts leave ok_ false.
    ok_ = poll(&entry, 1, 200) == 0;
  }
}

FullBacklogPort::~FullBacklogPort() {
  // Every socket was pushed before its connect, so failed attempts are closed here too.
  for (int fd : connections_) close(fd);
  CloseFd(listenFd_);
}

Rfc868Server::Rfc868Server(const std::string& loopback, std::vector<Chunk> chunks, bool holdOpen)
    : chunks_(std::move(chunks)), holdOpen_(holdOpen) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  listenFd_ = BindLoopback(loopback, SOCK_STREAM, &port_);
  if (listenFd_ < 0) return;
  if (listen(listenFd_, 4) != 0) {
    CloseFd(listenFd_);
    return;
  }
  // The thread starts last, after every field Serve reads is set; an earlier return leaves thread_
  // unjoinable.
  thread_ = std::thread(&Rfc868Server::Serve, this);
}

Rfc868Server::~Rfc868Server() {
  // Stop first, then join, so the descriptors Serve polls stay open until it has returned.
  SignalStop(stopPipe_);
  if (thread_.joinable()) thread_.join();
  CloseFd(listenFd_);
  CloseFd(stopPipe_[0]);
  CloseFd(stopPipe_[1]);
}

// Sleeps up to ms unless the stop pipe becomes readable; a poll error also returns false.
bool Rfc868Server::Pause(int ms) {
  pollfd entry{stopPipe_[0], POLLIN, 0};
  return poll(&entry, 1, ms) == 0;
}

void Rfc868Server::Serve() {
  while (WaitFor(listenFd_, stopPipe_[0])) {
    int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Counted before any chunk is sent, so connections() can include one whose bytes are still
    // pending.
    ++connections_;
    bool stopping = false;
    // Each chunk goes out in one send whose result is ignored; MSG_NOSIGNAL keeps a peer that
    // already closed from raising SIGPIPE.
    for (const Chunk& chunk : chunks_) {
      if (chunk.delayMs > 0 && !Pause(chunk.delayMs)) {
        stopping = true;
        break;
      }
      (void)!send(connection, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
    }
    // Until the client hangs up: its close makes the connection readable.
    if (holdOpen_ && !stopping) (void)WaitFor(connection, stopPipe_[0]);
    CloseFd(connection);
  }
}

NtpServer::NtpServer(const std::string& loopback, std::optional<std::string> reply)
    : reply_(std::move(reply)) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  // A datagram socket needs no listen; ok() depends only on this bind.
  fd_ = BindLoopback(loopback, SOCK_DGRAM, &port_);
  if (fd_ < 0) return;
  thread_ = std::thread(&NtpServer::Serve, this);
}

NtpServer::~NtpServer() {
  SignalStop(stopPipe_);
  if (thread_.joinable()) thread_.join();
  CloseFd(fd_);
  CloseFd(stopPipe_[0]);
  CloseFd(stopPipe_[1]);
}

std::vector<std::string> NtpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void NtpServer::Serve() {
  while (WaitFor(fd_, stopPipe_[0])) {
    char buffer[512];
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // A datagram longer than 512 bytes is truncated to the buffer, and only the received bytes are
    // recorded.
    const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                                 &peerLength);
    if (got < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded under the lock, since requests() copies the list from the test's thread.
      requests_.emplace_back(buffer, static_cast<size_t>(got));
    }
    // Without a reply the request is only recorded, so the client sees silence.
    if (reply_) {
      (void)!sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&peer),
                    peerLength);
    }
  }
}

}  // namespace tmrk::test
