#include "app/Reporter.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Format.h"
#include "base/LastError.h"

namespace tmrk {
namespace {

std::string* consoleCapture = nullptr;

constexpr const char* kExampleTimeServer = "pool.ntp.org";
constexpr const char* kYellow = "\x1b[93m";
constexpr const char* kRed = "\x1b[91m";
constexpr const char* kReset = "\x1b[0m";

bool UseColour() {
  if (consoleCapture != nullptr || isatty(STDOUT_FILENO) == 0) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void Write(const std::string& text, const char* colour) {
  if (consoleCapture != nullptr) {
    consoleCapture->append(text);
    return;
  }
  const bool colour_on = colour != nullptr && UseColour();
  if (colour_on) std::fputs(colour, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (colour_on) std::fputs(kReset, stdout);
  std::fflush(stdout);
}

}  // namespace

std::string ErrorSuffix(uint32_t code, std::string_view text) {
  if (code == 0) return {};
  char head[32];
  std::snprintf(head, sizeof head, "[err = %#010X] ", code);
  std::string suffix = head;
  suffix.append(text.empty() ? std::string_view("unknown error message") : text);
  suffix.push_back('\n');
  return suffix;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void ConsoleReporter(int level, std::string_view format,
                     std::initializer_list<std::string_view> args) {
  std::setlocale(LC_ALL, "");
  switch (level) {
    case kInformation:
      Write(FormatText(format, args), nullptr);
      break;
    case kWarning:
      Write("Warning: " + FormatText(format, args), kYellow);
      break;
    case kError: {
      const LastError last = GetLastErrorInfo();
      Write("Error: " + FormatText(format, args) + ErrorSuffix(last.code, last.text), kRed);
      break;
    }
    default:
      break;
  }
}

void PrintUsage() {
  static const char* const kLines[] = {
      "Usage: TmrkSignTool.exe [user command] [command options] <file>\n",
      "  file\t\tThe filename of a file\n\n",
      "  User Commands:\n",
      "    -help\t\tPrint usage information and exit.\n",
      "    -version\t\tPrint TmrkSignTool version.\n",
      "    -sign\t\tSign a file\n",
      "    -verify\t\tVerify the validity of the digital signature of a file\n",
      "    -remove\t\tRemove the digital signature from a text file\n",
      "    -issigned\t\tVerify the presence of a digital signature in a file\n",
      "    -info\t\tDisplay information\n",
      "\n",
      "  Command Options:\n",
      "   ['sign' command options]\n",
      "    -cert\t\tSpecifies the signing certificate in a file.\n"
      "\t\t\tOnly the Personal Information Exchange (PFX) file format is supported\n",
      "    -pluginsign\t\tSpecifies the plugin signature in hex.\n"
      "\t\t\tString has to be 256 characters long\n",
      "    -certser\t\tSpecifies the serial number of the certificate.\n"
      "\t\t\tThe certificate in Personal Information Exchange (PFX) must be installed in the "
      "personal certificate store\n",
      "    -pass\t\tSpecifies the password to use when opening a PFX file\n",
      "    -time[RFC867,RFC1305]\t\tSpecifies the RFC867 or RFC1305 compatible time stamp "
      "server's address (optional)\n",
      nullptr,  // the example host line, built below
      "    -comment\t\tDescription to be included in the signature (optional)\n",
      "\n   ['sign' and 'remove' command options]\n",
      "    -force\t\tForce the user command execution in the presence of a read-only file "
      "attribute.\n",
      "\n   ['info' command options]\n",
      "    -certlist\t\tLists the serial number of the certificates that are installed and "
      "available for signing\n",
      "    -plugincert\t\tSpecifies the plugin signing certificate in a file.\n"
      "\t\t\tOnly the (.cer or .csr) file format are supported\n",
      "\n   [all command option]\n",
      "    -marker\t\tLine comment marker used to insert the digital signature in the file "
      "(default to \";;;\")\n",
  };
  for (const char* line : kLines) {
    if (line != nullptr) {
      ConsoleReporter(kInformation, line);
    } else {
      ConsoleReporter(kInformation, "    \t\t\t(i.e. '%ls') (defaults to localhost time)\n",
                      {kExampleTimeServer});
    }
  }
}

void SetConsoleCapture(std::string* capture) { consoleCapture = capture; }

}  // namespace tmrk
