// A network time server's reply, given to both clients' reply checks.
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "nettime/TimeClients.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  int64_t time = -1;
  if (ReadRfc868Reply(reply, &time)) {
    fuzz::Require(size == 4 && time >= 0 && time < (int64_t{1} << 32), "an RFC 868 time is in [0, 2^32)");
  } else {
    fuzz::Require(time == 0, "a refused RFC 868 reply leaves no time");
  }
  if (ReadNtpReply(reply, &time)) {
    fuzz::Require(size >= 48 && time != -2208988800, "an NTP time comes from non-zero seconds");
  } else {
    fuzz::Require(time == 0, "a refused NTP reply leaves no time");
  }
  return 0;
}
