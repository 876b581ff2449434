#include "app/TerminalPrompt.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iterator>

#include "base/WipeOnExit.h"

namespace tmrk {
namespace {

// The terminal settings to put back when a signal ends the prompt, so that
// Ctrl-C does not leave the user's terminal without echo.
termios promptSavedTerminal;

void RestoreTerminalAndReraise(int signal) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSavedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

}  // namespace

bool PromptPassword(const std::string& prompt, std::string* password) {
  WipeOnExit::Wipe(password);
  if (isatty(STDIN_FILENO) == 0) return false;
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  promptSavedTerminal = saved;
  struct sigaction restore = {}, previous[std::size(kPromptSignals)];
  restore.sa_handler = &RestoreTerminalAndReraise;
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &restore, &previous[i]);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
    return false;
  }
  // Asked only once echo is off and a signal would give it back.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  bool ok = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    if (password->size() == password->capacity()) {
      // Grow by hand: a plain push_back would free the old buffer with the
      // password's first characters still in it.
      std::string bigger;
      bigger.reserve(password->capacity() * 2 + 32);
      bigger.append(*password);
      WipeOnExit::Wipe(password);
      password->swap(bigger);
    }
    password->push_back(c);
    explicit_bzero(&c, 1);
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
  std::fputs("\n", stderr);
  if (!ok) WipeOnExit::Wipe(password);
  return ok;
}

}  // namespace tmrk
