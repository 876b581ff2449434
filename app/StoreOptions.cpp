#include "app/StoreOptions.h"

#include "base/Ascii.h"
#include "base/Utf.h"

namespace tmrk {
namespace {

bool Stop(ArgumentStop* stop, std::string format, std::string argument = {}) {
  stop->format = std::move(format);
  stop->argument = std::move(argument);
  return false;
}

// The commands' names; help and version also answer to -name and --name.
struct StoreCommandName {
  const char* name;
  StoreCommand command;
};
constexpr StoreCommandName kCommands[] = {
    {"import", StoreCommand::import},
    {"import-ref", StoreCommand::importReference},
    {"list", StoreCommand::list},
    {"delete", StoreCommand::remove},
};

}  // namespace

bool ParseStoreArguments(const std::vector<std::string>& args, StoreOptions* options, ArgumentStop* stop) {
  *options = StoreOptions{};
  *stop = ArgumentStop{};
  if (args.size() < 2) return Stop(stop, "Missing command\n");
  const std::string command = LowerAscii(args[1]);
  if (command == "help" || command == "-help" || command == "--help") {
    options->command = StoreCommand::help;
    return true;
  }
  if (command == "version" || command == "-version" || command == "--version") {
    options->command = StoreCommand::version;
    return true;
  }
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!IsValidUtf8(arg)) return Stop(stop, "Argument %ls is not valid UTF-8 text\n", std::to_string(i));
    const std::string name = LowerAscii(arg);
    const bool hasValue = i + 1 < args.size();
    if (name == "-passfile" || name == "-keypassfile") {
      if (!hasValue) return Stop(stop, "Missing argument to option '%ls'\n", arg);
      (name == "-passfile" ? options->passwordFile : options->keyPasswordFile) = args[++i];
    } else if (name == "-protect") {
      options->protect = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Stop(stop, "Unknown option '%ls'\n", arg);
    } else if (options->argument.empty()) {
      options->argument = arg;
    } else if (command == "import-ref" && options->keyUri.empty()) {
      options->keyUri = arg;
    } else {
      return Stop(stop, "Too many arguments: '%ls'\n", arg);
    }
  }
  const StoreCommandName* known = nullptr;
  for (const StoreCommandName& entry : kCommands) {
    if (command == entry.name) known = &entry;
  }
  const bool importing = known != nullptr && known->command == StoreCommand::import;
  if (!importing && (options->protect || !options->passwordFile.empty() || !options->keyPasswordFile.empty())) {
    return Stop(stop, "These options belong to 'import', not to '%ls'\n", command);
  }
  if (known == nullptr) return Stop(stop, "Unknown command '%ls'\n", args[1]);
  options->command = known->command;
  switch (known->command) {
    case StoreCommand::import:
      if (options->argument.empty()) return Stop(stop, "Missing file to import\n");
      if (!options->keyPasswordFile.empty() && !options->protect) {
        return Stop(stop, "-keypassfile needs -protect\n");
      }
      // The first reader would take all of standard input, the second nothing.
      if (options->passwordFile == "-" && options->keyPasswordFile == "-") {
        return Stop(stop, "Only one of -passfile and -keypassfile can read standard input\n");
      }
      return true;
    case StoreCommand::importReference:
      if (options->argument.empty()) return Stop(stop, "Missing certificate file to import\n");
      if (options->keyUri.empty()) return Stop(stop, "Missing URI of the private key\n");
      return true;
    case StoreCommand::list:
      if (!options->argument.empty()) return Stop(stop, "Too many arguments: '%ls'\n", options->argument);
      return true;
    case StoreCommand::remove:
      if (options->argument.empty()) return Stop(stop, "Missing serial number to delete\n");
      return true;
    default:
      return true;
  }
}

}  // namespace tmrk
