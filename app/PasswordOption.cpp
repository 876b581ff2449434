/*
 * A non-empty -pass wins; otherwise a named -passfile supplies the password, and with neither, the
 * empty password is returned as success.
 */
#include "app/PasswordOption.h"

#include "app/Reporter.h"
#include "certs/PasswordFile.h"

namespace tmrk {

bool TakePassword(const ToolOptions& options, std::string* password) {
  *password = options.password;
  if (!password->empty() || options.passwordFile.empty()) return true;
  if (ReadPasswordFile(options.passwordFile, password)) return true;
  ConsoleReporter(kError, "Unable to read the password file '%ls'\n", {options.passwordFile});
  return false;
}

}  // namespace tmrk
