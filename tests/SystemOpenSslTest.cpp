// The tools take OpenSSL from the system's shared library, so that the
// system's security updates reach them without a rebuild. The dynamic
// linker's own report says what each one loads.
#include <gtest/gtest.h>

#include "tests/TestSupport.h"

namespace tmrk {
namespace {

TEST(SystemOpenSsl, BothToolsLoadTheSharedLibrary) {
  for (const char* program : {TMRK_TOOL_PATH, TMRK_STORE_TOOL_PATH}) {
    SCOPED_TRACE(program);
    const test::RunResult run = test::RunProgram({program, "-help"}, {"LD_DEBUG=files"});
    EXPECT_NE(run.err.find("file=libcrypto.so.3 [0];  needed by " + std::string(program)),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace tmrk
