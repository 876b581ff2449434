// The two network time clients that supply the signing time: the Time
// Protocol of RFC 868 over TCP and NTP (RFC 1305 packet) over UDP. Both give
// seconds since 1970-01-01 00:00:00 UTC. Without a server either one reads the
// local clock instead and never touches the network.
//
// Each call resolves, connects, asks once and closes its socket; nothing
// survives a call. The TCP connect and each wait for a reply are bounded by
// the time-out; name resolution takes what the resolver takes.
// On false the out time is 0 and one line is in the debug trace; the last
// error holds the socket, resolution or result code of the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmrk {

inline constexpr uint16_t kRfc868Port = 37;
inline constexpr uint16_t kNtpPort = 123;

// Time-out that a negative time-out argument stands for.
inline constexpr int kDefaultTimeoutMs = 1000;

// server null or empty: the local clock. Otherwise up to five waits of
// timeoutMs each (negative: 1000) for a reply of exactly four bytes; a receive
// of any other length uses up one attempt. A reply below 1970 wraps into the
// years after 2036: the result is always in [0, 2^32).
[[nodiscard]] bool QueryRfc868Time(const std::string* server, int timeoutMs, int64_t* time);

// server empty: the local clock. Otherwise one 48-byte request and one receive
// with a time-out of timeoutMs (negative: 1000; 0: no time-out). A reply
// shorter than 48 bytes or with zero transmit seconds is refused. The result is
// negative for transmit seconds below 2208988800.
[[nodiscard]] bool QueryNtpTime(const std::string& server, int timeoutMs, int64_t* time);

// The reply handling of the two clients, apart from the network. An RFC 868
// reply counts only when it is exactly four bytes (big-endian seconds since
// 1900, wrapped as QueryRfc868Time says); false for any other length, which
// the client takes as a spent attempt. An NTP reply needs at least 48 bytes
// and non-zero transmit seconds; false with a trace line otherwise. *time is
// 0 unless true is returned.
[[nodiscard]] bool ReadRfc868Reply(std::string_view reply, int64_t* time);
[[nodiscard]] bool ReadNtpReply(std::string_view reply, int64_t* time);

// Lets tests aim the clients at their own servers; 0 restores the standard
// port. Process-wide.
void SetTimePortsForTesting(uint16_t rfc868Port, uint16_t ntpPort);

}  // namespace tmrk
