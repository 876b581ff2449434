/*
 * Routes a -pluginsign value by file kind. An executable image gets the decoded bytes written into
 * its existing slot, located first so nothing is written without room. A Python script gets the
 * text appended. Anything else is refused, and only the image path sets finished.
 */
#include "app/PluginEmbedding.h"

#include <string>

#include "app/Reporter.h"
#include "base/LastError.h"
#include "pe/PeFile.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginSlot.h"
#include "plugin/PythonScript.h"

namespace tmrk {
namespace {

int EmbedInLibrary(const ToolOptions& options, const std::string& signature) {
  std::string slot;
  uint64_t offset = 0;
  if (!FindPluginSignatureSlot(options.fileName, &slot, &offset)) {
    ConsoleReporter(kError, "No space to update plugin signature\n");
    return 1;
  }
  if (!WritePluginSignatureSlot(options.fileName, offset, signature)) {
    ConsoleReporter(kError, "Unable to update plugin signature\n");
    return 1;
  }
  ConsoleReporter(kInformation, "The file '%ls' was properly signed\n", {options.fileName});
  return 0;
}

int EmbedInPythonScript(const ToolOptions& options) {
  switch (AppendPythonPluginSignature(options.fileName, options.pluginSignature)) {
    case PythonAppend::appended:
      return 0;
    case PythonAppend::nameFound:
      // A name already present is not a system failure, so any code left by the append step is
      // cleared before the message.
      ClearLastError();
      ConsoleReporter(kError, "TMRK_PLUGIN_SIGNATURE already found in file so aborting.\n");
      return 1;
    case PythonAppend::failed:
    default:
      ConsoleReporter(kError, "Unable to update plugin signature.\n");
      return 1;
  }
}

}  // namespace

int EmbedPluginSignature(const ToolOptions& options, bool* finished) {
  *finished = false;
  ClearLastError();
  if (IsExecutableImage(options.fileName)) {
    *finished = true;
    // The slot takes raw bytes, so the escaped-hex text is decoded first; the script path keeps
    // the text form.
    return EmbedInLibrary(options, DecodeEscapedHex(options.pluginSignature));
  }
  if (IsPythonScriptName(options.fileName)) return EmbedInPythonScript(options);
  ConsoleReporter(kError, "Plugin signature for non-dynamic libraries is only supported for python scripts.\n");
  return 1;
}

}  // namespace tmrk
