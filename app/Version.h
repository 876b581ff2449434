// The version both programs print; the build reads it from here for the man
// pages, so it is written in this one place.
#pragma once

namespace tmrk {

inline constexpr const char* kVersionText = "3.1.0.0";

}  // namespace tmrk
