// The sign command's choice of the signing time and of the label that travels
// with it into the signature: no time option, the local clock, or a network
// time server (RFC 868 for -time/-timeRFC867, NTP for -timeRFC1305).
#pragma once

#include <cstdint>
#include <string>

#include "app/Options.h"

namespace tmrk {

// Time-out the sign command gives a network time server.
inline constexpr int kSigningTimeServerTimeoutMs = 2000;

// time source 0: *time 0 and an empty label, no clock is read. A time option
// without a server: the local clock, labelled "Time from this computer (NAME)".
// With a server: that server's time, labelled with the host text as typed.
// False when the time could not be had; *failedHost then names what the user
// should hear about ("localhost" for the local clock, else the host text) and
// the last error tells why. Prints nothing.
[[nodiscard]] bool ChooseSigningTime(const ToolOptions& options, int64_t* time, std::string* label,
                                     std::string* failedHost);

// The computer's name as the label shows it: the host name up to its first
// ".", at most 15 UTF-16 units; empty when it cannot be read.
std::string ComputerName();

}  // namespace tmrk
