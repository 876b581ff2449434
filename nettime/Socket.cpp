#include "nettime/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/LastError.h"
#include "base/Trace.h"

namespace tmrk::net {
namespace {

// The longest resolution error text that goes into one trace line.
constexpr size_t kMaxResolutionText = 1024;

// The one translation of a socket error: last error and trace line.
void TraceSocketError(int err) {
  SetLastErrorFromErrno(err);
  TraceError(static_cast<uint32_t>(err));
}

// The one translation of a getaddrinfo error. EAI_SYSTEM means errno holds the
// real reason.
void TraceResolutionError(int rc, int savedErrno) {
  if (rc == EAI_SYSTEM) {
    TraceSocketError(savedErrno);
    return;
  }
  std::string text = gai_strerror(rc);
  const size_t lineEnd = text.find_first_of("\r\n");
  if (lineEnd != std::string::npos) text.resize(lineEnd);
  if (text.size() > kMaxResolutionText) text.resize(kMaxResolutionText);
  const uint32_t code = static_cast<uint32_t>(rc);
  SetLastErrorInfo(code, text);
  TraceError(code, text);
}

// Waits until fd is ready for events or timeoutMs has passed (negative: no
// limit). 0 when ready, ETIMEDOUT when the time ran out, else the poll error.
// A signal cuts the wait short; only the rest of the time is waited then.
int PollWithin(int fd, short events, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int remaining = timeoutMs;
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, remaining);
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
    if (timeoutMs < 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    remaining = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
}

// Connects within timeoutMs (0: no limit). The connect runs non-blocking and
// poll waits for its outcome, since a blocking connect to a host that drops
// packets waits for the kernel's SYN retries, minutes rather than the time-out.
// The socket is blocking again afterwards. Returns 0 or the error.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (connect(fd, address, length) != 0) {
    // A signal does not stop a connect either: it goes on in the background.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    const int waited = PollWithin(fd, POLLOUT, timeoutMs > 0 ? timeoutMs : -1);
    if (waited != 0) return waited;
    int err = 0;
    socklen_t size = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
    if (err != 0) return err;
  }
  return fcntl(fd, F_SETFL, flags) != 0 ? errno : 0;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

bool Socket::ConnectToFirstAddress(const std::string& host, uint16_t port, SocketKind kind,
                                   int timeoutMs) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  const int type = kind == SocketKind::stream ? SOCK_STREAM : SOCK_DGRAM;
  // Only the socket type is hinted, so each address is listed once; the order
  // of the addresses is the resolver's own.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  const int savedErrno = errno;
  AddrInfoList list(raw);
  if (rc != 0 || list == nullptr) {
    TraceResolutionError(rc != 0 ? rc : EAI_NONAME, savedErrno);
    return false;
  }
  const addrinfo* first = list.get();
  fd_ = socket(first->ai_family, type | SOCK_CLOEXEC, first->ai_protocol);
  if (fd_ < 0) {
    TraceSocketError(errno);
    return false;
  }
  const int err = ConnectWithin(fd_, first->ai_addr, first->ai_addrlen, timeoutMs);
  if (err != 0) {
    TraceSocketError(err);
    return false;
  }
  return true;
}

bool Socket::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      TraceSocketError(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool Socket::SetReceiveTimeout(int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    TraceSocketError(errno);
    return false;
  }
  return true;
}

bool Socket::WaitReadable(int timeoutMs) {
  const int err = PollWithin(fd_, POLLIN, timeoutMs);
  if (err != 0) {
    TraceSocketError(err);
    return false;
  }
  return true;
}

bool Socket::Receive(unsigned char* buffer, size_t capacity, size_t* received) {
  *received = 0;
  for (;;) {
    const ssize_t got = recv(fd_, buffer, capacity, 0);
    if (got >= 0) {
      *received = static_cast<size_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    // The receive time-out surfaces as EAGAIN; say what it is.
    TraceSocketError(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    return false;
  }
}

}  // namespace tmrk::net
