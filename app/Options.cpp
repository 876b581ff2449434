#include "app/Options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "base/Ascii.h"
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Utf.h"
#include "certs/KeyUri.h"
#include "base/WipeOnExit.h"

namespace tmrk {
namespace {

constexpr std::array<std::string_view, 8> kCommandNames = {
    "help", "version", "sign", "remove", "verify", "issigned", "info", "unknown"};

enum class Takes { nothing, value, optionalServer };

struct OptionRule {
  std::string_view name;
  Takes takes;
  std::string ToolOptions::*text;  // where the value goes, if it has one
};

// Compared in this order; the first match applies.
const OptionRule kOptionRules[] = {
    {"cert", Takes::value, &ToolOptions::certificateFile},
    {"key", Takes::value, &ToolOptions::keyUri},
    {"plugincert", Takes::value, &ToolOptions::pluginCertificateFile},
    {"pluginsign", Takes::value, &ToolOptions::pluginSignature},
    {"certser", Takes::value, &ToolOptions::serialNumber},
    {"pass", Takes::value, &ToolOptions::password},
    {"passfile", Takes::value, &ToolOptions::passwordFile},
    {"comment", Takes::value, &ToolOptions::comment},
    {"time", Takes::optionalServer, nullptr},
    {"timeRFC867", Takes::optionalServer, nullptr},
    {"timeRFC1305", Takes::optionalServer, nullptr},
    {"marker", Takes::value, nullptr},
    {"force", Takes::nothing, nullptr},
    {"certlist", Takes::nothing, nullptr},
    // -json is noticed by name before the position rule (see Walk).
};

// "--help" and "--version", the names a user tries first, stand for the
// commands; any other name after "--" stays an option nobody knows.
std::string_view CommandAlias(std::string_view name) {
  for (std::string_view alias : {"-help", "-version"}) {
    if (EqualsIgnoringAsciiCase(name, alias)) return name.substr(1);
  }
  return name;
}

bool Stop(ArgumentStop* stop, std::string format, std::string argument = {}) {
  stop->format = std::move(format);
  stop->argument = std::move(argument);
  return false;
}

void ApplyNamedOption(const OptionRule& rule, const std::string& value, ToolOptions* options) {
  if (rule.text != nullptr) {
    options->*(rule.text) = value;
  } else if (rule.name == "marker") {
    options->marker = value;
  }
}

}  // namespace

std::string_view CommandName(UserCommand command) {
  return kCommandNames[static_cast<size_t>(command)];
}

namespace {

// Walks args from *at to the end, or to the first argument that stops the
// run, where *at is left.
bool Walk(const std::vector<std::string>& args, size_t* at, ToolOptions* options, ArgumentStop* stop) {
  const size_t count = args.size();
  for (size_t& i = *at; i < count; ++i) {
    const std::string& arg = args[i];
    if (!IsValidUtf8(arg)) {
      return Stop(stop, "Argument %ls is not valid UTF-8 text\n", std::to_string(i));
    }
    const bool isLast = i + 1 == count;
    if (arg.empty() || arg[0] != '-') {
      if (!options->fileName.empty()) {
        return Stop(stop, "Filename argument was already specified (was set to '%ls')\n",
                    options->fileName);
      }
      options->fileName = arg;
      continue;
    }
    const std::string_view name = std::string_view(arg).substr(1);

    bool isCommand = false;
    for (size_t c = 0; c < kCommandNames.size(); ++c) {
      if (!EqualsIgnoringAsciiCase(CommandAlias(name), kCommandNames[c])) continue;
      if (options->command != UserCommand::unknown) {
        return Stop(stop, "Only one user command can be used at once for the tool\n");
      }
      options->command = static_cast<UserCommand>(c);
      isCommand = true;
      break;
    }
    if (isCommand) continue;

    // Before the position rule, so that a stop on -json itself is reported
    // in JSON too.
    if (EqualsIgnoringAsciiCase(name, "json")) options->json = true;
    const bool infoSelected = options->command == UserCommand::info;
    if (isLast && !infoSelected) return Stop(stop, "Missing argument to option '%ls'\n", arg);

    for (const OptionRule& rule : kOptionRules) {
      if (!EqualsIgnoringAsciiCase(name, rule.name)) continue;
      switch (rule.takes) {
        case Takes::value:
          if (isLast) return Stop(stop, "Missing argument to option '%ls'\n", arg);
          ++i;
          if (!IsValidUtf8(args[i])) {
            return Stop(stop, "Argument %ls is not valid UTF-8 text\n", std::to_string(i));
          }
          ApplyNamedOption(rule, args[i], options);
          break;
        case Takes::optionalServer: {
          options->timeSource = rule.name == "timeRFC1305" ? 2 : 1;
          const bool nextIsLast = i + 2 == count;
          if (!isLast && !nextIsLast && (args[i + 1].empty() || args[i + 1][0] != '-')) {
            ++i;
            if (!IsValidUtf8(args[i])) {
              return Stop(stop, "Argument %ls is not valid UTF-8 text\n", std::to_string(i));
            }
            options->timeServer = args[i];
          }
          break;
        }
        case Takes::nothing:
          if (rule.name == "force") options->force = true;
          if (rule.name == "certlist") options->certlist = true;
          break;
      }
      break;
    }
  }
  return true;
}

}  // namespace

bool ParseArguments(const std::vector<std::string>& args, ToolOptions* options,
                    ArgumentStop* stop) {
  *options = ToolOptions{};
  *stop = ArgumentStop{};
  size_t i = 1;
  if (Walk(args, &i, options, stop)) return true;
  // The run stops at the first error, yet -json further on still asks for
  // that error in JSON; the rest is walked to notice it alone. Which
  // arguments are options does not depend on those before them, so a fresh
  // record serves, and a password in it is wiped.
  ToolOptions rest;
  const WipeOnExit wipe(&rest.password);
  ArgumentStop later;
  for (++i; !Walk(args, &i, &rest, &later); ++i) {
  }
  options->json = options->json || rest.json;
  return false;
}

void HidePasswordArguments(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i][0] == '-' && EqualsIgnoringAsciiCase(argv[i] + 1, "pass")) {
      for (char* p = argv[i + 1]; *p != '\0'; ++p) *p = '\0';
    }
    // A PIN that the user put into the key's URI leaves as well.
    if (argv[i][0] == '-' && EqualsIgnoringAsciiCase(argv[i] + 1, "key")) BlankPinValues(argv[i + 1]);
  }
}

bool MakeAbsolutePath(const std::string& name, std::string* absolute) {
  absolute->clear();
  std::string joined;
  if (!name.empty() && name[0] == '/') {
    joined = name;
  } else {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    joined = std::string(buffer) + "/" + name;
  }
  std::string result;
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view segment(joined.data() + pos, slash - pos);
    if (!segment.empty() && segment != ".") {
      result.push_back('/');
      result.append(segment);
    }
    pos = slash + 1;
  }
  *absolute = result.empty() ? "/" : result;
  return true;
}

bool ResolveFileName(ToolOptions* options, ArgumentStop* stop) {
  if (!options->fileName.empty()) {
    std::string absolute;
    if (!MakeAbsolutePath(options->fileName, &absolute)) {
      return Stop(stop, "Unable to determine the current directory for '%ls'\n",
                  options->fileName);
    }
    // The name as typed is checked, not the tidied one: "x.txt/" names no
    // file, and dropping its slash must not make it name x.txt.
    struct stat st;
    if (stat(options->fileName.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        return Stop(stop, "User file not found '%ls'.\n", options->fileName);
      }
      SetLastErrorFromErrno(err);
      return Stop(stop, "Unable to access user file '%ls'.\n", options->fileName);
    }
    // A pipe, device or socket is no file to sign or check: opening a pipe
    // for reading would wait for a writer that never comes.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      SetLastErrorInfo(E_INVALIDARG_CODE, "The name is neither a file nor a directory");
      return Stop(stop, "Unable to access user file '%ls'.\n", options->fileName);
    }
    options->fileName = absolute;
  }
  const int value = static_cast<int>(options->command);
  if (options->fileName.empty() && value >= 2 && value <= 5) {
    return Stop(stop, "Unable to execute command '%ls' - filename missing.\n",
                std::string(CommandName(options->command)));
  }
  return true;
}

}  // namespace tmrk
