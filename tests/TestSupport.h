// Shared helpers of the tests: a scoped temporary directory, whole-file reads
// and writes, running the built tool as a user would, and trace capture.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tmrk::test {

// A fresh directory under $TMPDIR, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits of the mode

// How many times a trial runs: the positive number the environment variable
// holds (CI sets fewer than a desk run), else fallback.
int TrialsFromEnvironment(const char* name, int fallback);
// The names in a directory, sorted; none for a missing one.
std::vector<std::string> FileNames(const std::string& dir);

struct RunResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;  // all of standard output
  std::string err;  // all of standard error
};

// Runs a program with the given arguments (argv[0] is the program) and extra
// environment entries "NAME=value" on top of the current environment, in the
// given working directory (empty: the current one).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& cwd = {});

// Starts a program as RunProgram does, with its output thrown away, and
// returns its process id without waiting for it (-1 when it cannot start).
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Runs the built TmrkSignTool with args (without argv[0]).
RunResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& cwd = {});

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  const std::vector<std::string>& lines() const { return lines_; }
  bool Contains(const std::string& fragment) const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace tmrk::test
