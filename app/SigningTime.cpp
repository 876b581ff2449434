#include "app/SigningTime.h"

#include <unistd.h>

#include <array>

#include "base/Utf.h"
#include "nettime/TimeClients.h"

namespace tmrk {
namespace {

// Longest computer name the label carries, in UTF-16 units.
constexpr size_t kMaxComputerNameUnits = 15;

}  // namespace

std::string ComputerName() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  std::string name(buffer.data());  // the last byte stays 0 even if the name was cut
  name = name.substr(0, name.find('.'));
  std::u16string units;
  if (!Utf8ToUtf16(name, &units)) return {};
  if (units.size() > kMaxComputerNameUnits) {
    units.resize(kMaxComputerNameUnits);
    // Never keep half of a surrogate pair: the label must stay well-formed.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  std::string cut;
  if (!Utf16ToUtf8(units, &cut)) return {};
  return cut;
}

bool ChooseSigningTime(const ToolOptions& options, int64_t* time, std::string* label,
                       std::string* failedHost) {
  *time = 0;
  label->clear();
  failedHost->clear();
  if (options.timeSource == 0) return true;

  if (options.timeServer.empty()) {
    // Every time option without a host means the local clock.
    if (!QueryRfc868Time(nullptr, 0, time)) {
      *failedHost = "localhost";
      return false;
    }
    *label = "Time from this computer (" + ComputerName() + ")";
    return true;
  }

  const bool obtained =
      options.timeSource == 2
          ? QueryNtpTime(options.timeServer, kSigningTimeServerTimeoutMs, time)
          : QueryRfc868Time(&options.timeServer, kSigningTimeServerTimeoutMs, time);
  if (!obtained) {
    *failedHost = options.timeServer;
    return false;
  }
  *label = options.timeServer;
  return true;
}

}  // namespace tmrk
