/*
 * Gives tests scratch directories, whole-file I/O, sorted directory listings, child processes and
 * trace capture. TempDir creates a unique directory and deletes it with its contents on
 * destruction. RunProgram and StartProgram build the argument and environment vectors with
 * ChildVectors before forking, then execve the program; RunProgram drains both output pipes with
 * poll before it waits for the exit status. RunTool is RunProgram with the tool's path as argv[0].
 * TraceCapture replaces the global trace sink for as long as it lives.
 */
#include "tests/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/Trace.h"

extern char** environ;

namespace tmrk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // so pattern then holds the created path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tmrk-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call below takes this error_code, so any failure is ignored and the
  // destructor never throws.
  std::error_code ec;
  // Files a test made read-only must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner rights are added before increment descends, so the iterator can read a directory whose
    // read or execute bit a test removed.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a file that could not be opened also throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // Copies the whole stream; an empty file gives an empty string.
  s << in.rdbuf();
  return s.str();
}

unsigned FileMode(const std::string& path) {
  struct stat st;
  // ~0u has bits above 07777, so it cannot be mistaken for a real mode; a regular file with mode
  // 0100644 returns 0644.
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form gives an end iterator for a missing or unreadable directory, so the result
  // is empty.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(item.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The argument and environment vectors of a child: the current environment
// with the extra entries put over it.
struct ChildVectors {
  ChildVectors(const std::vector<std::string>& argv, const std::vector<std::string>& env) : argStrings(argv) {
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    for (const std::string& extra : env) {
      // The name keeps its '=', so "HOME=/x" gives "HOME=", which removes an inherited HOME entry
      // but not HOMEDIR.
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
      envStrings.push_back(extra);
    }
    // These pointers point into the strings; neither string vector changes afterwards, so the
    // pointers stay valid through execve.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);
  }
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> args, envp;
};

}  // namespace

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Built before fork, so the child only calls open, dup2, execve and _exit.
  ChildVectors vectors(argv, env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // execve does no PATH search, so argv[0] must be a path to the program; status 127 tells the
    // parent the program never started.
    execve(vectors.args[0], vectors.args.data(), vectors.envp.data());
    _exit(127);
  }
  return pid;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd) {
  RunResult result;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  ChildVectors vectors(argv, env);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(vectors.args[0], vectors.args.data(), vectors.envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read never sees end of file and the loop never ends.
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Each pipe is read as data arrives, so a child that fills one pipe while the parent waits on
  // the other cannot stall both.
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // End of file or a read error closes that pipe; poll ignores the negative fd from then on.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& cwd) {
  // TMRK_TOOL_PATH comes from the build; the caller's args follow it unchanged.
  std::vector<std::string> argv = {TMRK_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, cwd);
}

TraceCapture::TraceCapture() {
  // Each trace line is appended for as long as the capture lives.
  SetTraceSink([this](const std::string& line) { lines_.push_back(line); });
}

// Resets the sink to an empty function, whatever sink was set before.
TraceCapture::~TraceCapture() { SetTraceSink({}); }

bool TraceCapture::Contains(const std::string& fragment) const {
  for (const std::string& line : lines_) {
    // Matches a substring of a single line; a fragment that spans two lines is not found.
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tmrk::test
