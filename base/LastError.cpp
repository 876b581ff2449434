#include "base/LastError.h"

#include <cstring>

#include "base/ResultCodes.h"

namespace tmrk {
namespace {
thread_local LastError lastError;
}

const LastError& GetLastErrorInfo() { return lastError; }
uint32_t GetLastErrorCode() { return lastError.code; }

void SetLastErrorInfo(uint32_t code, std::string text) {
  lastError.code = code;
  lastError.text = std::move(text);
}

void ClearLastError() { SetLastErrorInfo(0, {}); }

void SetLastErrorFromErrno(int err) {
  SetLastErrorInfo(static_cast<uint32_t>(err), err != 0 ? std::strerror(err) : "");
}

void SetLastErrorCode(uint32_t code) { SetLastErrorInfo(code, ResultCodeText(code)); }

}  // namespace tmrk
