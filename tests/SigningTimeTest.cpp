/*
 * Tests how ChooseSigningTime turns the time options into a signing time, a label and a
 * failed-host string. With no time source the time stays 0. With a source but no host, it reads
 * this computer's clock and labels it with ComputerName. With a host, it asks that host over the
 * protocol the source selects. Local RFC 868 and NTP servers answer on ports set through
 * SetTimePortsForTesting, and the fixture puts those back to 0 after every test.
 */
#include "app/SigningTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "base/Utf.h"
#include "nettime/TimeClients.h"
#include "tests/TimeTestServers.h"

namespace tmrk {
namespace {

using test::NtpReply;
using test::NtpServer;
using test::Rfc868Server;
using test::SecondsSince1900;

constexpr uint32_t kSeconds1900 = 0xE8FE6F80u;  // 1700000000 since 1970

// Builds sign-command options with only the time source and server filled in. Source 0 means no
// time option; the cases below show 1 asking RFC 868 and 2 asking NTP.
ToolOptions TimeOptions(int timeSource, const std::string& server) {
  ToolOptions options;
  options.command = UserCommand::sign;
  options.timeSource = timeSource;
  options.timeServer = server;
  return options;
}

class SigningTime : public ::testing::Test {
 protected:
  void TearDown() override { SetTimePortsForTesting(0, 0); }
};

TEST_F(SigningTime, WithoutATimeOptionTheTimeStaysZero) {
  ToolOptions options = TimeOptions(0, "");
  int64_t time = -1;
  std::string label = "old", failed = "old";
  ASSERT_TRUE(ChooseSigningTime(options, &time, &label, &failed));
  EXPECT_EQ(time, 0);
  EXPECT_EQ(label, "");
  EXPECT_EQ(failed, "");
}

TEST_F(SigningTime, ATimeOptionWithoutHostReadsThisComputer) {
  // No server may be asked, whichever protocol the option names.
  SetTimePortsForTesting(1, 1);
  // The ports were set to 1 just above, so any attempt to reach a server would fail. Both sources
  // must still end with the local clock and no failed host.
  for (int source : {1, 2}) {
    SCOPED_TRACE(source);
    const int64_t before = std::time(nullptr);
    int64_t time = -1;
    std::string label, failed;
    ASSERT_TRUE(ChooseSigningTime(TimeOptions(source, ""), &time, &label, &failed));
    // The result must lie between std::time taken before the call and the real-time clock read
    // after it.
    EXPECT_GE(time, before);
    // The clock the tool reads, not std::time: that one may trail it by a
    // tick around a second's turn.
    struct timespec now {};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    EXPECT_LE(time, static_cast<int64_t>(now.tv_sec));
    EXPECT_EQ(label, "Time from this computer (" + ComputerName() + ")");
    EXPECT_EQ(failed, "");
  }
}

TEST_F(SigningTime, ComputerNameIsTheHostNameUpToItsFirstDot) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = ComputerName();
  EXPECT_EQ(name.find('.'), std::string::npos);
  // ComputerName is at most 15 UTF-16 units long and is a prefix of the host name. It equals the
  // part before the first dot only when that part fits in 15; a longer part is checked only as a
  // prefix.
  EXPECT_LE(Utf16Length(name), 15u);
  EXPECT_EQ(std::string(host).rfind(name, 0), 0u) << host;
  const std::string hostUpToDot = std::string(host).substr(0, std::string(host).find('.'));
  if (hostUpToDot.size() <= 15) {
    EXPECT_EQ(name, hostUpToDot);
  }
}

TEST_F(SigningTime, EachTimeOptionAsksItsOwnProtocol) {
  // The two servers give different times, so a swapped protocol shows.
  Rfc868Server tcp("127.0.0.1", {{SecondsSince1900(kSeconds1900), 0}});
  NtpServer udp("127.0.0.1", NtpReply(kSeconds1900 + 1));
  ASSERT_TRUE(tcp.ok() && udp.ok());
  SetTimePortsForTesting(tcp.port(), udp.port());
  struct Case {
    const char* name;
    int source;
    int64_t time;
  };
  const Case cases[] = {{"time and timeRFC867: RFC 868", 1, 1700000000},
                        {"timeRFC1305: NTP", 2, 1700000001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t time = 0;
    std::string label, failed;
    ASSERT_TRUE(ChooseSigningTime(TimeOptions(c.source, "127.0.0.1"), &time, &label, &failed));
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(label, "127.0.0.1");
    EXPECT_EQ(failed, "");
  }
  // Each server was contacted exactly once across both cases, so neither protocol reached the
  // other's server.
  EXPECT_EQ(tcp.connections(), 1);
  EXPECT_EQ(udp.requests().size(), 1u);
}

TEST_F(SigningTime, AFailedServerIsNamedAsTyped) {
  // Resolved locally: a 64-character label never goes into a DNS query.
  const std::string host = std::string(64, 'h') + ".invalid";
  for (int source : {1, 2}) {
    SCOPED_TRACE(source);
    int64_t time = -1;
    std::string label = "old", failed;
    // On failure the call returns false, resets the time to 0, clears the old label and reports
    // the host exactly as it was typed.
    EXPECT_FALSE(ChooseSigningTime(TimeOptions(source, host), &time, &label, &failed));
    EXPECT_EQ(time, 0);
    EXPECT_EQ(label, "");
    EXPECT_EQ(failed, host);
  }
}

}  // namespace
}  // namespace tmrk
