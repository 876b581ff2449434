#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/Options.h"
#include "base/ProcessSecrets.h"

namespace tmrk {
namespace {

// The value after -pass (any case) turns to zero bytes in place; every other
// argument, -passfile's value included, stays.
TEST(ProcessSecrets, PasswordArgumentsLeaveTheCommandLine) {
  std::vector<std::string> before = {"tool", "-sign", "-PASS", "s3cret", "-passfile", "pw.txt",
                                     "-pass", "again", "x.cmd", "-pass"};
  std::vector<std::string> storage = before;
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  HidePasswordArguments(static_cast<int>(argv.size()), argv.data());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i]);
    const bool hidden = i == 3 || i == 7;
    EXPECT_EQ(storage[i], hidden ? std::string(before[i].size(), '\0') : before[i]);
  }
}

// Only the PIN of a -key URI goes; the URI around it stays readable.
TEST(ProcessSecrets, PinValuesOfAKeyUriLeaveTheCommandLine) {
  struct Case {
    std::string uri;
    std::string after;
  };
  const std::string zeros(4, '\0');
  const Case cases[] = {
      {"pkcs11:token=a;object=b?pin-value=1234", "pkcs11:token=a;object=b?pin-value=" + zeros},
      {"pkcs11:PIN-VALUE=1234;token=a", "pkcs11:PIN-VALUE=" + zeros + ";token=a"},
      {"pkcs11:token=a?pin-value=1234&module-path=/m.so", "pkcs11:token=a?pin-value=" + zeros + "&module-path=/m.so"},
      {"pkcs11:token=a?pin-source=file:/pin", "pkcs11:token=a?pin-source=file:/pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    std::vector<std::string> storage = {"tool", "-sign", "-KEY", c.uri, "-comment", c.uri, "x.cmd"};
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    HidePasswordArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(storage[3], c.after);
    EXPECT_EQ(storage[5], c.uri);
  }
}

// Checked in a child, so the test process keeps its own settings.
TEST(ProcessSecrets, NoCoreDumpAndNoDebuggerOfTheSameUser) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KeepSecretsOutOfCoreDumps();
    struct rlimit core = {1, 1};
    const bool kept = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && getrlimit(RLIMIT_CORE, &core) == 0 &&
                      core.rlim_cur == 0 && core.rlim_max == 0;
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tmrk
