// The argument vector: NUL-separated arguments after the program name, as
// the entry point hands them on, then what a run does with the result before
// any file is touched (the stop message, the absolute path, the marker).
#include <cstdint>
#include <string>
#include <vector>

#include "app/Options.h"
#include "app/Reporter.h"
#include "base/Format.h"
#include "base/Utf.h"
#include "fuzz/FuzzSupport.h"
#include "textsig/TextFileSigner.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"TmrkSignTool"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  ToolOptions options;
  ArgumentStop stop;
  if (!ParseArguments(args, &options, &stop)) {
    (void)PrintableText(FormatText(stop.format, {stop.argument}));
    return 0;
  }
  // Every text the parser took is well-formed UTF-8.
  for (const std::string* text :
       {&options.fileName, &options.certificateFile, &options.pluginCertificateFile, &options.pluginSignature,
        &options.serialNumber, &options.password, &options.passwordFile, &options.comment, &options.timeServer}) {
    fuzz::Require(IsValidUtf8(*text), "an option text is valid UTF-8");
  }
  fuzz::Require(options.timeSource >= 0 && options.timeSource <= 2, "the time source is 0, 1 or 2");
  (void)CommandName(options.command);
  std::string absolute;
  if (!options.fileName.empty() && MakeAbsolutePath(options.fileName, &absolute)) {
    fuzz::Require(!absolute.empty() && absolute[0] == '/', "an absolute path starts at the root");
  }
  const TextFileSigner signer(options.marker);
  return 0;
}
