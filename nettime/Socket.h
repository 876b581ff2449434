// The thin POSIX socket layer of the time clients: one connected socket, owned
// and closed by a Socket object. Every failing operation sets the last error
// and writes one trace line (the socket error's code and text; for name
// resolution the resolution error and its text) before returning false, so
// the clients above only decide what to do next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmrk::net {

enum class SocketKind { stream, datagram };

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host with the given port and connects a socket of the first
  // address's family and of the given kind to that address. A connect that
  // takes longer than timeoutMs fails with ETIMEDOUT; 0 means no limit, as for
  // the receive time-out. Resolution has no time-out of its own.
  [[nodiscard]] bool ConnectToFirstAddress(const std::string& host, uint16_t port, SocketKind kind,
                                           int timeoutMs);

  [[nodiscard]] bool SendAll(std::string_view bytes);

  // A receive that waits longer than timeoutMs fails with ETIMEDOUT. As with
  // the socket option it maps to, 0 means no time-out at all.
  [[nodiscard]] bool SetReceiveTimeout(int timeoutMs);

  // True when data (or the peer's close) is ready; a wait that runs out fails
  // with ETIMEDOUT.
  [[nodiscard]] bool WaitReadable(int timeoutMs);

  // One receive of up to capacity bytes. *received 0 on a stream means the
  // peer closed the connection.
  [[nodiscard]] bool Receive(unsigned char* buffer, size_t capacity, size_t* received);

 private:
  int fd_ = -1;
};

}  // namespace tmrk::net
