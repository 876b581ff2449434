#include "app/Options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/TestSupport.h"

namespace tmrk {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // without argv[0]
  UserCommand command;
  std::string fileName;
  std::string stopFormat;  // empty: parsing succeeds
  std::string stopArgument;
};

std::vector<std::string> Argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"TmrkSignTool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(Options, ArgumentRules) {
  const std::string kOnlyOne = "Only one user command can be used at once for the tool\n";
  const std::string kMissing = "Missing argument to option '%ls'\n";
  const std::string kAlready = "Filename argument was already specified (was set to '%ls')\n";
  const ParseCase cases[] = {
      {"empty command line", {}, UserCommand::unknown, "", "", ""},
      {"upper case command", {"-SIGN", "x.txt"}, UserCommand::sign, "x.txt", "", ""},
      {"mixed case command", {"-Sign", "x.txt"}, UserCommand::sign, "x.txt", "", ""},
      {"double dash is an unknown option", {"--sign", "x.txt"}, UserCommand::unknown, "x.txt", "", ""},
      {"double dash help", {"--help"}, UserCommand::help, "", "", ""},
      {"double dash version in any case", {"--Version"}, UserCommand::version, "", "", ""},
      {"triple dash help is unknown", {"---help", "x.txt"}, UserCommand::unknown, "x.txt", "", ""},
      {"help and its alias", {"-help", "--help"}, UserCommand::help, "", kOnlyOne, ""},
      {"same command twice", {"-verify", "-verify", "x.txt"}, UserCommand::verify, "", kOnlyOne, ""},
      {"unknown then sign", {"-unknown", "-sign", "x.txt"}, UserCommand::sign, "x.txt", "", ""},
      {"sign then unknown", {"-sign", "-unknown", "x.txt"}, UserCommand::sign, "", kOnlyOne, ""},
      {"force as last argument", {"-sign", "x.txt", "-force"}, UserCommand::sign, "x.txt", kMissing, "-force"},
      {"unknown option as last argument", {"-sign", "x.txt", "-Foo"}, UserCommand::sign, "x.txt", kMissing, "-Foo"},
      {"certlist last after info", {"-info", "-certlist"}, UserCommand::info, "", "", ""},
      {"unknown name last after info", {"-info", "-bogus"}, UserCommand::info, "", "", ""},
      {"value option last after info", {"-info", "-cert"}, UserCommand::info, "", kMissing, "-cert"},
      {"second file name", {"-sign", "a.txt", "b.txt"}, UserCommand::sign, "a.txt", kAlready, "a.txt"},
      {"unknown option takes no value", {"-foo", "bar", "x.txt"}, UserCommand::unknown, "bar", kAlready, "bar"},
      {"empty argument is no file name", {"-sign", "", "x.txt"}, UserCommand::sign, "x.txt", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    ArgumentStop stop;
    const bool ok = ParseArguments(Argv(c.args), &options, &stop);
    EXPECT_EQ(ok, c.stopFormat.empty());
    EXPECT_EQ(stop.format, c.stopFormat);
    EXPECT_EQ(stop.argument, c.stopArgument);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.fileName, c.fileName);
  }
}

TEST(Options, ValuesAndTimeServers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int timeSource;
    std::string timeServer;
    std::string fileName;
  };
  const Case cases[] = {
      {"time before the last argument takes nothing",
       {"-sign", "-cert", "a.pfx", "-pass", "pw", "-time", "x.txt"}, 1, "", "x.txt"},
      {"time before an option takes nothing", {"-sign", "-time", "-comment", "c", "x.txt"}, 1, "", "x.txt"},
      {"time with a host", {"-sign", "-time", "host", "x.txt"}, 1, "host", "x.txt"},
      {"RFC867 with a host", {"-sign", "-timeRFC867", "h1", "x.txt"}, 1, "h1", "x.txt"},
      {"RFC1305 with a host", {"-sign", "-TIMErfc1305", "h2", "x.txt"}, 2, "h2", "x.txt"},
      {"later server kept, earlier source replaced",
       {"-sign", "-timeRFC1305", "h2", "-time", "-force", "x.txt"}, 1, "h2", "x.txt"},
      {"time last after info takes nothing", {"-info", "-time"}, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    ArgumentStop stop;
    ASSERT_TRUE(ParseArguments(Argv(c.args), &options, &stop)) << stop.format;
    EXPECT_EQ(options.timeSource, c.timeSource);
    EXPECT_EQ(options.timeServer, c.timeServer);
    EXPECT_EQ(options.fileName, c.fileName);
  }

  ToolOptions options;
  ArgumentStop stop;
  ASSERT_TRUE(ParseArguments(Argv({"-sign", "-cert", "", "-pass", "-secret", "-comment", "a",
                                   "-comment", "b", "-certser", "AB", "-plugincert", "p.cer",
                                   "-pluginsign", "\\x01", "-force", "x.txt"}),
                             &options, &stop));
  EXPECT_EQ(options.certificateFile, "") << "an empty value counts as not given";
  EXPECT_EQ(options.password, "-secret") << "a value is taken even when it starts with -";
  EXPECT_EQ(options.comment, "b") << "the later value wins";
  EXPECT_EQ(options.serialNumber, "AB");
  EXPECT_EQ(options.pluginCertificateFile, "p.cer");
  EXPECT_EQ(options.pluginSignature, "\\x01");
  EXPECT_TRUE(options.force);
  EXPECT_FALSE(options.marker.has_value());

  ASSERT_TRUE(ParseArguments(Argv({"-remove", "-marker", "", "x.txt"}), &options, &stop));
  ASSERT_TRUE(options.marker.has_value());
  EXPECT_EQ(*options.marker, "") << "an empty marker is a marker setting of its own";
  ASSERT_TRUE(ParseArguments(Argv({"-remove", "-MARKER", "#", "x.txt"}), &options, &stop));
  EXPECT_EQ(options.marker.value_or("absent"), "#");
}

// -json is an option like the others, yet noticed past an argument error,
// which the run then reports in JSON; the options stay as the error left them.
TEST(Options, JsonIsNoticedAnywhere) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool stops;
    bool json;
    std::string fileName;
  } cases[] = {
      {"before the command", {"-JSON", "-verify", "x.txt"}, false, true, "x.txt"},
      {"past a stop", {"-verify", "-verify", "-json", "x.txt"}, true, true, ""},
      {"past an invalid value", {"-sign", "-comment", "\xFF", "-json", "x.txt"}, true, true, ""},
      {"past further stops", {"-sign", "a.txt", "b.txt", "-Json", "c.txt", "-sign", "-force"}, true, true, "a.txt"},
      {"stopping on itself as the last argument", {"-verify", "x.txt", "-json"}, true, true, "x.txt"},
      {"a value is no option", {"-verify", "-comment", "-json", "x.txt"}, false, false, "x.txt"},
      {"a value past a stop is no option", {"-verify", "a", "b", "-pass", "-json", "c"}, true, false, "a"},
      {"not given", {"-verify", "x.txt"}, false, false, "x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    ArgumentStop stop;
    EXPECT_EQ(ParseArguments(Argv(c.args), &options, &stop), !c.stops);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.fileName, c.fileName);
  }
}

TEST(Options, InvalidUtf8NamesItsPosition) {
  const std::vector<std::string> bad = {"\xC0\xAF", "\xED\xA0\x80", "\xFF", "a\xE2\x82"};
  for (const std::string& b : bad) {
    ToolOptions options;
    ArgumentStop stop;
    EXPECT_FALSE(ParseArguments(Argv({"-sign", "-comment", b, "x.txt"}), &options, &stop));
    EXPECT_EQ(stop.format, "Argument %ls is not valid UTF-8 text\n");
    EXPECT_EQ(stop.argument, "3");
  }
}

TEST(Options, PathsAreMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a//./b/", "/a/b"},
      {"x.txt", here + "/x.txt"},
      {"./d/./x.txt", here + "/d/x.txt"},
      {"../x.txt", here + "/../x.txt"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(MakeAbsolutePath(c.in, &out));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Options, ResolveChecksExistenceAndTheNeedForAFile) {
  test::TempDir dir;
  test::WriteFile(dir.File("f.txt"), "x");
  ToolOptions options;
  ArgumentStop stop;
  options.command = UserCommand::sign;
  options.fileName = dir.File(".//f.txt");
  ASSERT_TRUE(ResolveFileName(&options, &stop));
  EXPECT_EQ(options.fileName, dir.File("f.txt"));

  options.fileName = dir.path();  // a directory passes like a file
  EXPECT_TRUE(ResolveFileName(&options, &stop));

  // A slash after a file's name asks for a directory; tidying the path must
  // not turn it into the file.
  for (const std::string& missing : {std::string("no/such/file"), dir.File("f.txt/"), dir.File("f.txt/.")}) {
    options.fileName = missing;
    EXPECT_FALSE(ResolveFileName(&options, &stop));
    EXPECT_EQ(stop.format, "User file not found '%ls'.\n");
    EXPECT_EQ(stop.argument, missing);
  }
  options.fileName = dir.path() + "/";
  EXPECT_TRUE(ResolveFileName(&options, &stop));
  EXPECT_EQ(options.fileName, dir.path());

  for (UserCommand command : {UserCommand::sign, UserCommand::remove, UserCommand::verify,
                              UserCommand::issigned}) {
    options.command = command;
    options.fileName.clear();
    EXPECT_FALSE(ResolveFileName(&options, &stop));
    EXPECT_EQ(stop.format, "Unable to execute command '%ls' - filename missing.\n");
    EXPECT_EQ(stop.argument, CommandName(command));
  }
  options.command = UserCommand::info;
  EXPECT_TRUE(ResolveFileName(&options, &stop));
}

}  // namespace
}  // namespace tmrk
