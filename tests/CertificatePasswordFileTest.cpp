#include <gtest/gtest.h>

#include "app/Options.h"
#include "certs/PasswordFile.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using test::TempDir;

TEST(PasswordFile, TakesTheFirstLineWithoutItsLineEnd) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string password;
  };
  const Case cases[] = {
      {"line feed", "secret\n", "secret"},
      {"carriage return and line feed", "secret\r\nsecond line\n", "secret"},
      {"no line end", "secret", "secret"},
      {"only the first line", "one\ntwo\n", "one"},
      {"blanks are part of it", " pass word \n", " pass word "},
      {"a lone carriage return inside stays", "a\rb\n", "a\rb"},
      {"empty file", "", ""},
      {"empty first line", "\nlater\n", ""},
      {"UTF-8 text", "p\xC3\xA4ss\n", "p\xC3\xA4ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(dir.File("pw"), c.content);
    std::string password = "stale";
    ASSERT_TRUE(ReadPasswordFile(dir.File("pw"), &password));
    EXPECT_EQ(password, c.password);
  }
}

TEST(PasswordFile, RefusesWhatIsNoPasswordFile) {
  TempDir dir;
  test::WriteFile(dir.File("latin1"), "p\xE4ss\n");
  test::WriteFile(dir.File("huge"), std::string(100 * 1024, 'x'));
  for (const std::string& path :
       {dir.File("missing"), dir.path(), dir.File("latin1"), dir.File("huge")}) {
    SCOPED_TRACE(path);
    std::string password = "stale";
    EXPECT_FALSE(ReadPasswordFile(path, &password));
    EXPECT_EQ(password, "");
  }
}

TEST(PasswordFile, OptionTakesThePath) {
  ToolOptions options;
  ArgumentStop stop;
  ASSERT_TRUE(ParseArguments({"tool", "-sign", "-cert", "a.pfx", "-PassFile", "-pw.txt", "x.txt"},
                             &options, &stop));
  EXPECT_EQ(options.passwordFile, "-pw.txt");
  EXPECT_EQ(options.password, "");
  EXPECT_EQ(options.fileName, "x.txt");
}

}  // namespace
}  // namespace tmrk
