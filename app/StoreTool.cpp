#include "app/StoreTool.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "app/Reporter.h"
#include "app/Version.h"
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/Utf.h"
#include "base/WipeOnExit.h"
#include "certs/Certificate.h"
#include "certs/PasswordFile.h"
#include "certs/PersonalStore.h"
#include "crypto/SignatureInfo.h"

namespace tmrk {
namespace {

struct StoreOptions {
  std::string command;
  std::string argument;  // the file to import, or the serial to delete
  std::string passwordFile;
  std::string keyPasswordFile;
  bool protect = false;
};

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void PrintStoreUsage() {
  static const char* const kLines[] = {
      "Usage: tmrkstore <command> [arguments]\n",
      "  Manages the personal certificate store of TmrkSignTool:\n",
      "  %ls\n\n",
      "  import <file> [-passfile <path>] [-protect [-keypassfile <path>]]\n",
      "\tAdds the certificate of a PFX file with its private key, and the file's\n",
      "\tother certificates without keys; a DER certificate file adds the\n",
      "\tcertificate alone. The PFX password is the first line of the -passfile\n",
      "\tfile, or is asked for when standard input is a terminal. The key file is\n",
      "\treadable by you only; -protect also encrypts it with a key password\n",
      "\t(first line of -keypassfile, or asked for twice), which signing then\n",
      "\tneeds through -pass or -passfile.\n",
      "  list\n",
      "\tShows every entry with its serial number, names, expiration and key.\n",
      "  delete <serial number>\n",
      "\tRemoves the entries with this serial number, private keys included.\n",
      "  help\n",
      "\tShows this text.\n",
      "  version\n",
      "\tShows the version.\n",
  };
  const std::string store = PersonalStoreDirectory();
  for (const char* line : kLines) {
    ConsoleReporter(kInformation, line, {store.empty() ? "(no home directory)" : store});
  }
}

int UsageError(std::string_view format, std::string_view argument = {}) {
  ClearLastError();
  ConsoleReporter(kError, format, {argument});
  PrintStoreUsage();
  return 1;
}

// Reads one line from the terminal on standard input with echo off; the
// prompt goes to standard error so standard output stays clean.
// The terminal settings to put back when a signal ends the prompt, so that
// Ctrl-C does not leave the user's terminal without echo.
termios promptSavedTerminal;

void RestoreTerminalAndReraise(int signal) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSavedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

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
    OPENSSL_cleanse(&c, 1);
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &previous[i], nullptr);
  std::fputs("\n", stderr);
  if (!ok) WipeOnExit::Wipe(password);
  return ok;
}

std::string ExpirationText(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm local = {};
  char text[128] = {};
  if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%c", &local) == 0) {
    return {};
  }
  return text;
}

SignatureInfo InfoOf(const X509* cert) {
  SignatureInfo info;
  (void)ReadCertificateFields(cert, &info);  // an unreadable field prints empty
  return info;
}

int Import(const StoreOptions& options) {
  const std::string& file = options.argument;
  std::string password;
  WipeOnExit wipePassword(&password);
  CertificateContext context;
  bool loaded = false;
  if (!options.passwordFile.empty()) {
    if (!ReadPasswordFile(options.passwordFile, &password)) {
      ConsoleReporter(kError, "Unable to read the password file '%ls'\n", {options.passwordFile});
      return 1;
    }
    loaded = LoadFile(&context, file, &password);
  } else {
    // A DER certificate or a PFX without a password needs no question.
    loaded = LoadFile(&context, file, nullptr);
    if (!loaded && isatty(STDIN_FILENO) != 0) {
      context = CertificateContext();
      if (!PromptPassword("Password for '" + file + "': ", &password)) {
        ClearLastError();
        ConsoleReporter(kError, "No password was entered for '%ls'\n", {file});
        return 1;
      }
      loaded = LoadFile(&context, file, &password);
    } else if (!loaded && GetLastErrorCode() != E_INVALIDARG_CODE &&
               access(file.c_str(), R_OK) == 0) {
      // A PFX that the empty password does not open: ask for its password.
      ConsoleReporter(kError,
                      "Unable to load certificate '%ls' without a password; give -passfile "
                      "<path> or run on a terminal\n",
                      {file});
      return 1;
    }
  }
  if (!loaded) {
    ConsoleReporter(kError, "Unable to load certificate '%ls'\n", {file});
    return 1;
  }

  std::string keyPassword;
  WipeOnExit wipeKeyPassword(&keyPassword);
  if (options.protect && context.privateKey) {
    if (!options.keyPasswordFile.empty()) {
      if (!ReadPasswordFile(options.keyPasswordFile, &keyPassword)) {
        ConsoleReporter(kError, "Unable to read the password file '%ls'\n",
                        {options.keyPasswordFile});
        return 1;
      }
    } else {
      std::string again;
      WipeOnExit wipeAgain(&again);
      if (!PromptPassword("Key password: ", &keyPassword) ||
          !PromptPassword("Key password again: ", &again)) {
        ClearLastError();
        ConsoleReporter(kError,
                        "No key password was entered; give -keypassfile <path> or run on a "
                        "terminal\n");
        return 1;
      }
      if (keyPassword != again) {
        ClearLastError();
        ConsoleReporter(kError, "The key passwords do not match\n");
        return 1;
      }
    }
    if (keyPassword.empty()) {
      ClearLastError();
      ConsoleReporter(kError, "A key password must not be empty\n");
      return 1;
    }
  }

  std::string thumbprint;
  if (!ImportToStore(context, keyPassword, &thumbprint)) {
    ConsoleReporter(kError, "Unable to write to the personal store '%ls'\n",
                    {PersonalStoreDirectory()});
    return 1;
  }
  int others = 0;
  for (int i = 0; context.certStore && i < sk_X509_num(context.certStore.get()); ++i) {
    X509* cert = sk_X509_value(context.certStore.get(), i);
    if (X509_cmp(cert, context.certificate.get()) == 0) continue;
    CertificateContext other;
    other.certificate = ShareCertificate(cert);
    if (!AddToStore(other)) {
      ConsoleReporter(kError, "Unable to write to the personal store '%ls'\n",
                      {PersonalStoreDirectory()});
      return 1;
    }
    ++others;
  }

  const SignatureInfo info = InfoOf(context.certificate.get());
  ConsoleReporter(kInformation, "Imported '%ls' into the personal store\n", {file});
  ConsoleReporter(kInformation, "Serial Number: %ls\n", {info.serialNumber});
  ConsoleReporter(kInformation, "Subject: %ls\n", {info.subjectName});
  ConsoleReporter(kInformation, "Issuer: %ls\n", {info.issuerName});
  if (!context.privateKey) {
    ConsoleReporter(kInformation, "Private key: none, so this certificate cannot sign\n");
  } else if (!keyPassword.empty()) {
    ConsoleReporter(kInformation, "Private key: stored encrypted, readable by you only\n");
  } else {
    ConsoleReporter(kInformation, "Private key: stored, readable by you only\n");
  }
  if (others > 0) {
    ConsoleReporter(kInformation, "Also added %ls other certificate(s) of the file, without keys\n",
                    {std::to_string(others)});
  }
  return 0;
}

int List() {
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  if (entries.empty()) {
    ConsoleReporter(kInformation, "The personal store '%ls' is empty\n", {PersonalStoreDirectory()});
    return 0;
  }
  for (const StoreEntry& entry : entries) {
    const SignatureInfo info = InfoOf(entry.certificate.get());
    const char* key = entry.keyPath.empty()              ? "none"
                      : IsKeyFileEncrypted(entry.keyPath) ? "encrypted"
                                                          : "yes";
    ConsoleReporter(kInformation, "Serial Number: %ls\n", {info.serialNumber});
    ConsoleReporter(kInformation, "Subject: %ls\n", {info.subjectName});
    ConsoleReporter(kInformation, "Issuer: %ls\n", {info.issuerName});
    ConsoleReporter(kInformation, "Expiration: %ls\n", {ExpirationText(info.validTo)});
    ConsoleReporter(kInformation, "Private key: %ls\n", {key});
    ConsoleReporter(kInformation, "Thumbprint: %ls\n\n", {entry.thumbprint});
  }
  return 0;
}

int Delete(const StoreOptions& options) {
  const std::string serial = LowerAscii(options.argument);
  std::vector<StoreEntry> entries;
  if (!ReadStoreEntries(&entries)) {
    ConsoleReporter(kError, "Unable to obtain the certificates in the personal store\n");
    return 1;
  }
  int deleted = 0;
  for (const StoreEntry& entry : entries) {
    const SignatureInfo info = InfoOf(entry.certificate.get());
    if (info.serialNumber != serial) continue;
    if (!DeleteStoreEntry(entry)) {
      ConsoleReporter(kError, "Unable to delete the certificate with serial number '%ls'\n",
                      {info.serialNumber});
      return 1;
    }
    ConsoleReporter(kInformation, "Deleted the certificate with serial number '%ls' (%ls)\n",
                    {info.serialNumber, info.subjectName});
    ++deleted;
  }
  if (deleted == 0) {
    ClearLastError();
    ConsoleReporter(kError, "No certificate with serial number '%ls' is in the personal store\n",
                    {options.argument});
    return 1;
  }
  return 0;
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args) {
  ClearLastError();
  if (args.size() < 2) return UsageError("Missing command\n");
  StoreOptions options;
  options.command = LowerAscii(args[1]);
  if (options.command == "help" || options.command == "-help" || options.command == "--help") {
    PrintStoreUsage();
    return 0;
  }
  if (options.command == "version" || options.command == "-version" ||
      options.command == "--version") {
    ConsoleReporter(kInformation, "tmrkstore version %ls\n", {kVersionText});
    return 0;
  }
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!IsValidUtf8(arg)) return UsageError("Argument %ls is not valid UTF-8 text\n", std::to_string(i));
    const std::string name = LowerAscii(arg);
    const bool hasValue = i + 1 < args.size();
    if (name == "-passfile" || name == "-keypassfile") {
      if (!hasValue) return UsageError("Missing argument to option '%ls'\n", arg);
      (name == "-passfile" ? options.passwordFile : options.keyPasswordFile) = args[++i];
    } else if (name == "-protect") {
      options.protect = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError("Unknown option '%ls'\n", arg);
    } else if (options.argument.empty()) {
      options.argument = arg;
    } else {
      return UsageError("Too many arguments: '%ls'\n", arg);
    }
  }
  const bool importing = options.command == "import";
  if (!importing && (options.protect || !options.passwordFile.empty() ||
                     !options.keyPasswordFile.empty())) {
    return UsageError("These options belong to 'import', not to '%ls'\n", options.command);
  }
  if (importing) {
    if (options.argument.empty()) return UsageError("Missing file to import\n");
    if (!options.keyPasswordFile.empty() && !options.protect) {
      return UsageError("-keypassfile needs -protect\n");
    }
    // The first reader would take all of standard input, the second nothing.
    if (options.passwordFile == "-" && options.keyPasswordFile == "-") {
      return UsageError("Only one of -passfile and -keypassfile can read standard input\n");
    }
    return Import(options);
  }
  if (options.command == "list") {
    if (!options.argument.empty()) return UsageError("Too many arguments: '%ls'\n", options.argument);
    return List();
  }
  if (options.command == "delete") {
    if (options.argument.empty()) return UsageError("Missing serial number to delete\n");
    return Delete(options);
  }
  return UsageError("Unknown command '%ls'\n", args[1]);
}

}  // namespace tmrk
