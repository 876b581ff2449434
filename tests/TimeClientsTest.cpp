/*
 * Tests the RFC 868 and NTP time clients against local test servers. SetTimePortsForTesting points
 * the clients at the ports of servers from TimeTestServers, and each fixture sets both ports back
 * to 0 in TearDown. Checks cover the local-clock fallback, resolution errors, time-outs, refused
 * ports, the conversion of seconds since 1900 to seconds since 1970, and RFC 868 receives that are
 * not exactly four bytes. The parameterised tests run over IPv4 loopback, and over IPv6 loopback
 * where the machine has it. Failures are judged by the returned time, the last error and the
 * single trace line they write.
 */
#include "nettime/TimeClients.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "tests/TestSupport.h"
#include "tests/TimeTestServers.h"

namespace tmrk {
namespace {

using test::Chunk;
using test::ClosedPort;
using test::FullBacklogPort;
using test::NtpReply;
using test::NtpServer;
using test::Rfc868Server;
using test::SecondsSince1900;
using test::TraceCapture;

constexpr uint32_t k2023Seconds1900 = 0xE8FE6F80u;  // 2023-11-14 22:13:20 UTC
// k2023Seconds1900 is 3908988800; subtracting the 2208988800 seconds from 1900 to 1970 gives this
// value.
constexpr int64_t k2023 = 1700000000;

// Resolved by the C library without a packet leaving the machine: a label of
// 64 characters cannot be put into a DNS query at all.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  // Uses the steady clock, so a wall-clock change during a test does not skew the timing.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The query fails after about timeoutMs with ETIMEDOUT in the last error and
// one trace line, and leaves the time at 0.
void ExpectTimeOut(const std::function<bool(int64_t*)>& query, int timeoutMs) {
  TraceCapture trace;
  // Starts at -1, so the check proves that the query wrote 0.
  int64_t time = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(query(&time));
  const int64_t elapsed = MillisecondsSince(start);
  // Allows 10 ms below the time-out and up to five seconds above it.
  EXPECT_GE(elapsed, timeoutMs - 10);
  EXPECT_LT(elapsed, timeoutMs + 5000);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(ETIMEDOUT));
  ASSERT_EQ(trace.lines().size(), 1u);
  EXPECT_NE(trace.lines()[0].find("[0X0000006E]"), std::string::npos) << trace.lines()[0];
}

class TimeClients : public ::testing::Test {
 protected:
  // Sets both ports back to 0 after each test, so one test's servers do not reach the next test.
  void TearDown() override { SetTimePortsForTesting(0, 0); }
};

TEST_F(TimeClients, NoServerReadsTheLocalClock) {
  TraceCapture trace;
  const int64_t before = std::time(nullptr);
  int64_t rfc868 = -1, rfc868Empty = -1, ntp = -1;
  const std::string empty;
  // A null host and an empty host, with a zero or negative time-out, all read the local clock and
  // write no trace line.
  ASSERT_TRUE(QueryRfc868Time(nullptr, 0, &rfc868));
  ASSERT_TRUE(QueryRfc868Time(&empty, -1, &rfc868Empty));
  ASSERT_TRUE(QueryNtpTime(empty, 0, &ntp));
  const int64_t after = std::time(nullptr);
  for (int64_t t : {rfc868, rfc868Empty, ntp}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  EXPECT_TRUE(trace.lines().empty());
}

TEST_F(TimeClients, UnresolvableHostTracesTheResolutionError) {
  TraceCapture trace;
  int64_t rfc868 = 7, ntp = 7;
  EXPECT_FALSE(QueryRfc868Time(&kUnresolvableHost, 500, &rfc868));
  const LastError rfc868Error = GetLastErrorInfo();
  EXPECT_FALSE(QueryNtpTime(kUnresolvableHost, 500, &ntp));
  const LastError ntpError = GetLastErrorInfo();
  EXPECT_EQ(rfc868, 0);
  EXPECT_EQ(ntp, 0);
  ASSERT_EQ(trace.lines().size(), 2u);
  for (const LastError& error : {rfc868Error, ntpError}) {
    ASSERT_NE(error.code, 0u);
    // The last error holds the resolver's code and its gai_strerror text. Each trace line carries
    // that text, with the RFC 868 query's line first.
    EXPECT_EQ(error.text, gai_strerror(static_cast<int>(error.code)));
  }
  EXPECT_NE(trace.lines()[0].find(rfc868Error.text), std::string::npos) << trace.lines()[0];
  EXPECT_NE(trace.lines()[1].find(ntpError.text), std::string::npos) << trace.lines()[1];
}

TEST_F(TimeClients, NegativeTimeOutWaitsOneSecond) {
  // These servers accept requests but never answer, so each query lasts the whole wait.
  Rfc868Server silentTcp("127.0.0.1", {}, /*holdOpen=*/true);
  NtpServer silentUdp("127.0.0.1", std::nullopt);
  ASSERT_TRUE(silentTcp.ok() && silentUdp.ok());
  SetTimePortsForTesting(silentTcp.port(), silentUdp.port());
  const std::string host = "127.0.0.1";
  int64_t time = 0;

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QueryRfc868Time(&host, -1, &time));
  // A time-out of -1 or -5 waits about one second; 990 ms allows 10 ms of slack.
  EXPECT_GE(MillisecondsSince(start), 990);
  EXPECT_LT(MillisecondsSince(start), 6000);

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(QueryNtpTime(host, -5, &time));
  EXPECT_GE(MillisecondsSince(start), 990);
  EXPECT_LT(MillisecondsSince(start), 6000);
}

// The same behaviour over 127.0.0.1 and ::1: the client's socket follows the
// family of the server's address.
class TimeClientsOnLoopback : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Skips rather than fails on machines without ::1.
    if (host() == "::1" && !test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  }
  void TearDown() override { SetTimePortsForTesting(0, 0); }
  std::string host() const { return GetParam(); }
};

TEST_P(TimeClientsOnLoopback, ServerSecondsBecomeSecondsSince1970) {
  struct Case {
    const char* name;
    uint32_t seconds1900;
    int64_t ntp;
    int64_t rfc868;
  };
  // Worked with 2208988800: 4294967295 - 2208988800 = 2085978495. For the first second, NTP gives
  // 1 - 2208988800 = -2208988799, while RFC 868 adds 2^32 first, giving 1 + 4294967296 -
  // 2208988800 = 2085978497.
  const Case cases[] = {
      {"2023", k2023Seconds1900, k2023, k2023},
      {"1970", 2208988800u, 0, 0},
      {"last second before the 2036 wrap", 0xFFFFFFFFu, 2085978495, 2085978495},
      // Below 1970 the two protocols part: NTP goes negative, RFC 868 wraps.
      {"first second of 1900", 1u, -2208988799, 2085978497},
  };
  const std::string server = host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the four bytes in one write and closes the connection.
    Rfc868Server tcp(server, {{SecondsSince1900(c.seconds1900), 0}});
    NtpServer udp(server, NtpReply(c.seconds1900));
    ASSERT_TRUE(tcp.ok() && udp.ok());
    SetTimePortsForTesting(tcp.port(), udp.port());
    int64_t rfc868 = 0, ntp = 0;
    ASSERT_TRUE(QueryRfc868Time(&server, 2000, &rfc868));
    ASSERT_TRUE(QueryNtpTime(server, 2000, &ntp));
    EXPECT_EQ(rfc868, c.rfc868);
    EXPECT_EQ(ntp, c.ntp);
    const std::vector<std::string> requests = udp.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The client sends exactly one 48-byte request: one leading byte and 47 zero bytes.
    EXPECT_EQ(requests[0], "\x1B" + std::string(47, '\0'));
  }
}

TEST_P(TimeClientsOnLoopback, Rfc868TakesOnlyAReceiveOfFourBytes) {
  const std::string time4 = SecondsSince1900(k2023Seconds1900);
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool holdOpen;
    bool ok;
    uint32_t code;        // the last error after a failure
    std::string message;  // what the one trace line says then
  };
  // The pauses keep each write its own receive on the client's side.
  const Case cases[] = {
      {"three bytes, then four", {{"\x01\x02\x03", 0}, {time4, 300}}, true, true, 0, ""},
      {"eight bytes, then four", {{std::string(8, '\x07'), 0}, {time4, 300}}, true, true, 0, ""},
      {"five short receives use up every attempt",
       {{"a", 0}, {"bc", 150}, {"def", 150}, {"ghijk", 150}, {"l", 150}, {time4, 150}},
       true,
       false,
       0,
       "] Time out, no data received\n"},
      {"three bytes, then the close", {{"\x01\x02\x03", 0}}, false, false, E_FAIL_CODE,
       "] Connection closed, no time received\n"},
      {"close without a byte", {}, false, false, E_FAIL_CODE,
       "] Connection closed, no time received\n"},
  };
  const std::string server = host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rfc868Server tcp(server, c.chunks, c.holdOpen);
    ASSERT_TRUE(tcp.ok());
    SetTimePortsForTesting(tcp.port(), 0);
    TraceCapture trace;
    int64_t time = -1;
    // Only a receive of exactly four bytes counts as the time. A three-byte or eight-byte receive
    // is dropped and the next one is read. Five short receives fail with a time-out even though
    // the time arrives later, and the test expects last error 0 in that case. A close before four
    // bytes fails with E_FAIL_CODE.
    EXPECT_EQ(QueryRfc868Time(&server, 2000, &time), c.ok);
    EXPECT_EQ(time, c.ok ? k2023 : 0);
    if (c.ok) {
      EXPECT_TRUE(trace.lines().empty());
    } else {
      EXPECT_EQ(GetLastErrorCode(), c.code);
      ASSERT_EQ(trace.lines().size(), 1u);
      EXPECT_NE(trace.lines()[0].find(c.message), std::string::npos) << trace.lines()[0];
    }
    // Each query makes one connection; dropped receives never lead to a reconnect.
    EXPECT_EQ(tcp.connections(), 1);
  }
}

TEST_P(TimeClientsOnLoopback, SilentServersFailAfterTheTimeOut) {
  const std::string server = host();
  Rfc868Server tcp(server, {}, /*holdOpen=*/true);
  NtpServer udp(server, std::nullopt);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  SetTimePortsForTesting(tcp.port(), udp.port());
  constexpr int kTimeoutMs = 300;
  struct Case {
    const char* name;
    bool (*query)(const std::string&, int, int64_t*);
  };
  const Case cases[] = {
      {"rfc868", [](const std::string& s, int t, int64_t* out) { return QueryRfc868Time(&s, t, out); }},
      {"ntp", [](const std::string& s, int t, int64_t* out) { return QueryNtpTime(s, t, out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each query must end near 300 ms with ETIMEDOUT and one trace line.
    ExpectTimeOut([&](int64_t* time) { return c.query(server, kTimeoutMs, time); }, kTimeoutMs);
  }
  // Only the NTP case reaches the UDP server, and it sends one request with no resend within the
  // time-out.
  EXPECT_EQ(udp.requests().size(), 1u);
}

// Without a bound the connect would wait for the kernel's SYN retries, over
// two minutes, whatever time-out the sign command asked for.
TEST_P(TimeClientsOnLoopback, ConnectToAHostThatDropsPacketsEndsAtTheTimeOut) {
  const std::string server = host();
  FullBacklogPort silent(server);
  // ok() is false when the listener's backlog could not be filled, so the test stops instead of
  // measuring nothing.
  ASSERT_TRUE(silent.ok()) << "the backlog did not fill up";
  SetTimePortsForTesting(silent.port(), 0);
  constexpr int kTimeoutMs = 300;
  ExpectTimeOut([&](int64_t* time) { return QueryRfc868Time(&server, kTimeoutMs, time); },
                kTimeoutMs);
}

TEST_P(TimeClientsOnLoopback, NoServerAtThePortIsRefused) {
  const std::string server = host();
  ClosedPort tcp(server, SOCK_STREAM);
  ClosedPort udp(server, SOCK_DGRAM);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  SetTimePortsForTesting(tcp.port(), udp.port());
  int64_t time = -1;
  EXPECT_FALSE(QueryRfc868Time(&server, 2000, &time));
  EXPECT_EQ(time, 0);
  // The UDP query must also report ECONNREFUSED rather than time out.
  EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(ECONNREFUSED));
  time = -1;
  EXPECT_FALSE(QueryNtpTime(server, 2000, &time));
  EXPECT_EQ(time, 0);
  EXPECT_EQ(GetLastErrorCode(), static_cast<uint32_t>(ECONNREFUSED));
}

TEST_P(TimeClientsOnLoopback, NtpRepliesWithoutATimeAreRefused) {
  const std::string full = NtpReply(k2023Seconds1900);
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    std::string traceFragment;
  };
  // Replies of 47 bytes and of 1 byte fail with the length in the trace line, and a zero transmit
  // time fails. A reply longer than 48 bytes is accepted with the time from its first packet.
  const Case cases[] = {
      {"one byte short", full.substr(0, 47), false, "NTP reply of 47 bytes, 48 expected"},
      {"a single byte", full.substr(0, 1), false, "NTP reply of 1 bytes, 48 expected"},
      {"zero transmit seconds", NtpReply(0), false, "NTP reply without a transmit time"},
      {"longer than a packet", full + std::string(20, '\x55'), true, ""},
  };
  const std::string server = host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtpServer udp(server, c.reply);
    ASSERT_TRUE(udp.ok());
    SetTimePortsForTesting(0, udp.port());
    TraceCapture trace;
    int64_t time = -1;
    EXPECT_EQ(QueryNtpTime(server, 2000, &time), c.ok);
    if (c.ok) {
      EXPECT_EQ(time, k2023);
      continue;
    }
    EXPECT_EQ(time, 0);
    // Every refused reply sets E_INVALIDARG_CODE.
    EXPECT_EQ(GetLastErrorCode(), E_INVALIDARG_CODE);
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_NE(trace.lines()[0].find(c.traceFragment), std::string::npos) << trace.lines()[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, TimeClientsOnLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // addresses map to IPv4 and IPv6.
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

}  // namespace
}  // namespace tmrk
