// The -passfile source of a password: the first line of a file, its line end
// ("\n" or "\r\n") stripped, so a password never has to stand on a command
// line where other local users can read it. The file may be anything that
// reads to an end: a regular file, a pipe (`<(pass show key)`), /dev/stdin,
// or "-" for standard input.
#pragma once

#include <cstddef>
#include <string>

namespace tmrk {

// Room for any passphrase; more is no password file.
inline constexpr size_t kMaxPasswordFileSize = 64 * 1024;

// False (last error set) when the path cannot be opened or read, is a
// directory, holds more than kMaxPasswordFileSize bytes, or its first line is
// no valid UTF-8. An empty file gives an empty password. A pipe is read to its
// end, so a named pipe waits for its writer. The caller wipes the password.
[[nodiscard]] bool ReadPasswordFile(const std::string& path, std::string* password);

}  // namespace tmrk
