// The sign command's time step, run through the built tool.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::WriteFile;

// Fails inside the C library: a 64-character label never goes into a DNS
// query, so no packet leaves the machine.
const std::string kUnresolvableHost = std::string(64, 'n') + ".invalid";

class SignTimeCommand : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(script_, kContent); }

  // Keeps the run away from the user's store and trust, and traces to a file.
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.File("data"),
            "SSL_CERT_FILE=" + dir_.File("none.pem"), "SSL_CERT_DIR=" + dir_.File("certs"),
            "TMRKSIGN_TRACE=" + trace_};
  }

  static constexpr const char* kContent = "echo hello\r\n";
  TempDir dir_;
  const std::string script_ = dir_.File("script.cmd");
  const std::string missingPfx_ = dir_.File("missing.pfx");
  const std::string trace_ = dir_.File("trace.txt");
};

TEST_F(SignTimeCommand, UnreachableServerStopsBeforeTheCertificate) {
  for (const char* option : {"-time", "-timeRFC867", "-timeRFC1305"}) {
    SCOPED_TRACE(option);
    const test::RunResult run = RunTool(
        {"-sign", "-cert", missingPfx_, "-pass", "pw", option, kUnresolvableHost, script_}, Env());
    EXPECT_EQ(run.status, 1);
    const std::string expected = "Error: Unable to get system time from '" + kUnresolvableHost + "'\n";
    EXPECT_EQ(run.out.substr(0, expected.size()), expected) << run.out;
    // The certificate file does not exist, so any word about it would show
    // that the flow went past the time step.
    EXPECT_EQ(run.out.find("certificate"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("missing.pfx"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(script_), kContent);
  }
  // The resolution error went to the trace, one line per run.
  const std::string trace = ReadFile(trace_);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
}

TEST_F(SignTimeCommand, RequiredOptionsAreCheckedBeforeTheTime) {
  const test::RunResult run = RunTool({"-sign", "-time", kUnresolvableHost, script_}, Env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Error: Missing argument(s) to user command 'sign'", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("Unable to get system time"), std::string::npos) << run.out;
}

TEST_F(SignTimeCommand, TimeOptionWithoutHostUsesTheLocalClock) {
  // -time before the file name takes no value: the next argument is the last.
  for (const char* option : {"-time", "-timeRFC1305"}) {
    SCOPED_TRACE(option);
    const test::RunResult run =
        RunTool({"-sign", "-cert", missingPfx_, "-pass", "pw", option, script_}, Env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Unable to get system time"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(script_), kContent);
  }
}

}  // namespace
}  // namespace tmrk
