#include "app/Reporter.h"

#include <gtest/gtest.h>

#include "base/LastError.h"
#include "base/Trace.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConsoleCapture(&out_);
    ClearLastError();
  }
  void TearDown() override {
    SetConsoleCapture(nullptr);
    ClearLastError();
  }
  std::string out_;
};

TEST_F(ReporterTest, LevelsAndPrefixes) {
  struct Case {
    int level;
    uint32_t lastError;
    std::string lastText;
    std::string expected;
  };
  const Case cases[] = {
      {0, 13, "Permission denied", "file 'a%sb.txt'\n"},
      {1, 13, "Permission denied", "Warning: file 'a%sb.txt'\n"},
      {2, 0, "", "Error: file 'a%sb.txt'\n"},
      {2, 13, "Permission denied", "Error: file 'a%sb.txt'\n[err = 0X0000000D] Permission denied\n"},
      {2, 0x80004005u, "", "Error: file 'a%sb.txt'\n[err = 0X80004005] unknown error message\n"},
      {2, 7, "100% gone", "Error: file 'a%sb.txt'\n[err = 0X00000007] 100% gone\n"},
      {3, 13, "Permission denied", ""},
      {-1, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    out_.clear();
    SetLastErrorInfo(c.lastError, c.lastText);
    ConsoleReporter(c.level, "file '%ls'\n", {"a%sb.txt"});
    EXPECT_EQ(out_, c.expected);
  }
}

TEST_F(ReporterTest, FormatKeepsPercentSigns) {
  ConsoleReporter(0, "100%% of '%ls' and '%ls'\n", {"x", "y%ls"});
  EXPECT_EQ(out_, "100% of 'x' and 'y%ls'\n");
}

TEST(PrintableText, ControlCharactersAreShownNotSent) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Plain \xC3\xA9 text\twith a tab", "Plain \xC3\xA9 text\twith a tab"},
      {"Evil\x1B[2K\rSubject", "Evil\\x1B[2K\\x0DSubject"},
      {"two\nlines\x7F", "two\\x0Alines\\x7F"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"csi\xC2\x9B" "1A and nbsp\xC2\xA0", "csi\\u009B1A and nbsp\xC2\xA0"},
      {"cut\xC2", "cut\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(PrintableText(c.in), c.out);
  }
}

TEST_F(ReporterTest, UsageShowsTheExampleHost) {
  PrintUsage();
  EXPECT_NE(out_.find("    \t\t\t(i.e. 'pool.ntp.org') (defaults to localhost time)\n"), std::string::npos);
  EXPECT_EQ(out_.rfind("Usage: TmrkSignTool.exe [user command] [command options] <file>\n", 0), 0u);
}

TEST(Trace, LineForms) {
  test::TraceCapture trace;
  SetLastErrorInfo(2, "No such file or directory");
  TraceError(0x80070057u, "bad marker");
  TraceError(0);
  TraceError(0x80004005u);
  TraceError(0x12345678u);
  ClearLastError();
  ASSERT_EQ(trace.lines().size(), 4u);
  EXPECT_EQ(trace.lines()[0], "Error: [0X80070057] bad marker\n");
  EXPECT_EQ(trace.lines()[1], "Error: [0X00000002] No such file or directory\n");
  EXPECT_EQ(trace.lines()[2], "Error: [0X80004005] Unspecified error\n");
  EXPECT_EQ(trace.lines()[3], "Error: [0X12345678] unknown error message\n");
}

TEST(Trace, EnvironmentChoosesTheDestination) {
  test::TempDir dir;
  const std::string log = dir.File("trace.log");
  ASSERT_EQ(setenv("TMRKSIGN_TRACE", log.c_str(), 1), 0);
  TraceError(0x80004003u, "first");
  TraceError(0x80004003u, "second");
  ASSERT_EQ(setenv("TMRKSIGN_TRACE", "", 1), 0);
  TraceError(0x80004003u, "dropped");
  unsetenv("TMRKSIGN_TRACE");
  EXPECT_EQ(test::ReadFile(log), "Error: [0X80004003] first\nError: [0X80004003] second\n");
}

}  // namespace
}  // namespace tmrk
