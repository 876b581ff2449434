#include "certs/PasswordFile.h"

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Utf.h"
#include "certs/FileBytes.h"
#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

// Room for any passphrase; a bigger file is no password file.
constexpr size_t kMaxPasswordFileSize = 64 * 1024;

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password) {
  WipeOnExit::Wipe(password);
  std::string bytes;
  WipeOnExit wipe(&bytes);
  if (!ReadWholeFile(path, kMaxPasswordFileSize, &bytes)) return false;
  size_t end = bytes.find('\n');
  if (end == std::string::npos) end = bytes.size();
  if (end > 0 && bytes[end - 1] == '\r') --end;
  const std::string_view line(bytes.data(), end);
  if (!IsValidUtf8(line)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The password file is not valid UTF-8 text");
    return false;
  }
  password->assign(line);
  return true;
}

}  // namespace tmrk
