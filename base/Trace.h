// TraceError: the debug trace of the lower layers, one line per failure. It
// never reaches the console. Off unless TMRKSIGN_TRACE is "stderr" or a file
// path (appended to); tests may install an in-process sink instead.
// A trace line never carries a password or key material.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tmrk {

// code 0 takes the last error's code. With a message the line is
// "Error: [0X........] message\n", otherwise the code's system text follows.
void TraceError(uint32_t code, const char* message = nullptr);
inline void TraceError(uint32_t code, const std::string& message) { TraceError(code, message.c_str()); }

// Sets errno as the last error and traces it with a context message.
void TraceErrno(int err, const std::string& context);

// The text TraceError writes, without sending it anywhere.
std::string FormatTraceLine(uint32_t code, const char* message);

using TraceSink = std::function<void(const std::string& line)>;
// Replaces the environment-chosen destination; an empty sink restores it.
void SetTraceSink(TraceSink sink);

}  // namespace tmrk
