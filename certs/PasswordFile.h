// The -passfile source of a password: the first line of a file, its line end
// ("\n" or "\r\n") stripped, so a password never has to stand on a command
// line where other local users can read it.
#pragma once

#include <string>

namespace tmrk {

// False (last error set) when the file cannot be read, is larger than a
// password file can be, or its first line is no valid UTF-8. An empty file
// gives an empty password. The caller wipes the password after use.
[[nodiscard]] bool ReadPasswordFile(const std::string& path, std::string* password);

}  // namespace tmrk
