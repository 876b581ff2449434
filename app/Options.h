// The command line of one run: the selected user command, the options, and the
// argument rules that stop a run before any command starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tmrk {

// The value indexes the command-name table.
enum class UserCommand { help = 0, version, sign, remove, verify, issigned, info, unknown };

std::string_view CommandName(UserCommand command);

struct ToolOptions {
  UserCommand command = UserCommand::unknown;
  std::string fileName;
  std::string certificateFile;
  // -key: a URI naming the private key (a token's, pkcs11:...); -cert then
  // names the signer's certificate, a file or a pkcs11: URI.
  std::string keyUri;
  std::string pluginCertificateFile;
  std::string pluginSignature;
  std::string serialNumber;
  std::string password;
  // -passfile: the password is the first line of this file, read where it is
  // needed (certs/PasswordFile.h), so it never stands on the command line.
  std::string passwordFile;
  std::string comment;
  std::string timeServer;
  int timeSource = 0;  // 0 none, 1 RFC 868, 2 NTP
  // Absent: the default marker; empty: no marker at all.
  std::optional<std::string> marker;
  bool force = false;
  bool certlist = false;
  // -json: one JSON object instead of the usual lines. Noticed anywhere on
  // the command line, also past an argument error, which it then reports.
  bool json = false;
};

// A stop of the argument rules: the level-2 message format and its one
// argument. Whether the last error is set is up to the step that stopped.
struct ArgumentStop {
  std::string format;
  std::string argument;
};

// Walks argv[1..]; false with *stop filled when a rule stops the run. The
// arguments after a stop are still walked, for -json alone. Nothing
// touches the file system here.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, ToolOptions* options,
                                  ArgumentStop* stop);

// Overwrites with zero bytes, in the process's own argument memory, the value
// after each -pass and every pin-value in the URI after -key, so that ps and
// /proc/<pid>/cmdline stop showing the password once the run has its copy of
// the arguments.
void HidePasswordArguments(int argc, char** argv);

// Joins a relative name to the current directory, dropping "." segments and
// repeated slashes; ".." stays, since collapsing it could name another file
// through a symbolic link.
[[nodiscard]] bool MakeAbsolutePath(const std::string& name, std::string* absolute);

// Resolves options->fileName and checks that it exists, then checks that the
// command has the file it needs.
[[nodiscard]] bool ResolveFileName(ToolOptions* options, ArgumentStop* stop);

}  // namespace tmrk
