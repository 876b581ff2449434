// The thread-local "last error": the code and text of the most recent failed
// platform call. Lower layers set it where a platform call fails; the console
// reporter prints it after every error message. An empty text means the system
// has no words for the code.
#pragma once

#include <cstdint>
#include <string>

namespace tmrk {

struct LastError {
  uint32_t code = 0;
  std::string text;
};

const LastError& GetLastErrorInfo();
uint32_t GetLastErrorCode();
void SetLastErrorInfo(uint32_t code, std::string text);
void ClearLastError();

// errno and its strerror text.
void SetLastErrorFromErrno(int err);

// One of the system's own result codes with its fixed text.
void SetLastErrorCode(uint32_t code);

}  // namespace tmrk
