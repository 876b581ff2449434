// Runs the built binary as a user would and compares its whole output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/TestSupport.h"

namespace tmrk {
namespace {

std::string Expected(const std::string& name) {
  return test::ReadFile(std::string(TMRK_TEST_DATA) + "/cli/" + name);
}

TEST(ToolOutput, WholeStdoutMatchesTheExpectedText) {
  struct Case {
    std::vector<std::string> args;
    const char* expectedFile;
    int status;
  };
  const Case cases[] = {
      {{"-help"}, "help.txt", 0},
      {{"--help"}, "help.txt", 0},
      {{"-version"}, "version.txt", 0},
      {{"--version"}, "version.txt", 0},
      {{}, "no-arguments.txt", 1},
      {{"-sign", "a.txt", "b.txt"}, "second-file-name.txt", 1},
      {{"-sign", "x.txt", "-force"}, "missing-option-value.txt", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedFile);
    const test::RunResult run = test::RunTool(c.args, {"NO_COLOR=", "TERM=xterm"});
    EXPECT_EQ(run.out, Expected(c.expectedFile));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
  }
}

// Every argument error prints its message, then the usage, and exits with 1.
TEST(ToolOutput, ArgumentErrorsEndWithTheUsage) {
  test::TempDir dir;
  test::WriteFile(dir.File("x.txt"), "x");
  const std::string usage = Expected("help.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-verify", "-verify", "x.txt"}, "Error: Only one user command can be used at once for the tool\n"},
      {{"-version", "nosuchfile"}, "Error: User file not found 'nosuchfile'.\n"},
      {{"-remove"}, "Error: Unable to execute command 'remove' - filename missing.\n"},
      {{"-unknown", "x.txt"}, "Error: Missing or unknown arguments to run tool.\n"},
      {{"-sign", "-cert", "a.pfx", "x.txt"},
       "Error: Missing argument(s) to user command 'sign' ('cert' and 'pass' or 'certser' "
       "arguments must be minimally specified)\n"},
      {{"-info", "-cert", "a.pfx"}, "Error: Missing argument(s) to user command 'info' \n"},
      {{"-sign", "-comment", "\xFF", "x.txt"}, "Error: Argument 3 is not valid UTF-8 text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const test::RunResult run = test::RunTool(c.args, {}, dir.path());
    EXPECT_EQ(run.out, c.message + usage);
    EXPECT_EQ(run.status, 1);
  }
}

TEST(ToolOutput, RelativeNameIsResolvedAndPercentPrintedAsIs) {
  test::TempDir dir;
  test::WriteFile(dir.File("a%sb.txt"), "x");
  const test::RunResult run = test::RunTool({"-sign", "a%sb.txt", "a%sb.txt"}, {}, dir.path());
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
            "Error: Filename argument was already specified (was set to 'a%sb.txt')\n");
}

// A failed existence check other than "no such file" (here a symbolic-link
// loop, which root meets as well) stops with its own message and the errno.
TEST(ToolOutput, UncheckableFileIsAnOrderlyStop) {
  test::TempDir dir;
  ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
  const test::RunResult run = test::RunTool({"-issigned", "loop/x.txt"}, {}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("Error: Unable to access user file 'loop/x.txt'.\n"
                          "[err = 0X00000028] Too many levels of symbolic links\n"
                          "Usage: ",
                          0),
            0u)
      << run.out;
}

// A pipe or a device is refused before any command opens it; a pipe would
// otherwise keep the run waiting for a writer.
TEST(ToolOutput, SpecialFilesAreRefused) {
  test::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // Held open for writing, so that a run that does open the pipe is not
  // stuck there and the test fails instead of hanging.
  const int writer = open(dir.File("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  for (const char* command : {"-issigned", "-verify", "-remove", "-version"}) {
    for (const std::string& name : {dir.File("pipe"), std::string("/dev/null")}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const test::RunResult run = test::RunTool({command, name}, {}, dir.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out.rfind("Error: Unable to access user file '" + name + "'.\n"
                              "[err = 0X80070057] The name is neither a file nor a directory\n"
                              "Usage: ",
                              0),
                0u)
          << run.out;
    }
  }
  close(writer);
}

// A reader that goes away early (a pager quit, `| head`) makes the output
// fail; the run still ends with its own status instead of dying of SIGPIPE.
TEST(ToolOutput, ClosedOutputKeepsTheExitStatus) {
  for (const char* program : {TMRK_TOOL_PATH, TMRK_STORE_TOOL_PATH}) {
    SCOPED_TRACE(program);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      dup2(fds[1], STDOUT_FILENO);
      execl(program, program, "-help", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// Colours only on a terminal that wants them; `script` gives the tool one.
TEST(ToolOutput, ColoursOnlyOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
  const std::string command = std::string(TMRK_TOOL_PATH) + " -remove";
  const auto onTerminal = [&](const std::string& noColor) {
    return test::RunProgram({"/usr/bin/script", "-qec", command, "/dev/null"},
                            {"NO_COLOR=" + noColor, "TERM=xterm"})
        .out;
  };
  const std::string coloured = onTerminal("");
  EXPECT_EQ(coloured.rfind("\x1b[91mError: Unable to execute command 'remove' - filename missing.\r\n\x1b[0m", 0), 0u)
      << coloured.substr(0, 80);
  EXPECT_EQ(onTerminal("1").find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tmrk
