// A plugin signature in a Python script: one assignment line appended at the
// end, before the script is signed as a text file:
//
//   "\n" "TMRK_PLUGIN_SIGNATURE" " = \"" text "\"\n"
//
// The first line end closes the script's last line (or leaves an empty line
// after a closed one). A script that already names TMRK_PLUGIN_SIGNATURE on
// any line is left alone.
#pragma once

#include <string>
#include <string_view>

namespace tmrk {

// Whether the bytes contain "TMRK_PLUGIN_SIGNATURE", exactly and
// case-sensitively. The name holds no line end, so a match in any stretch of
// a file is a match in one of its lines.
bool ContainsPluginSignatureName(std::string_view line);

// A name whose last path element has the extension ".py", exactly: the part
// from its last dot, where a leading dot that is the only one starts no
// extension.
bool IsPythonScriptName(const std::string& path);

enum class PythonAppend { appended, nameFound, failed };

// Appends the line for text under an exclusive lock, after checking every
// line of the script for the name. text must be the "\xHH" text form: it
// becomes Python source, so nothing else may stand between the quotes. A
// failed or refused append (failed: last error set) leaves the script byte
// for byte as it was; a read-only script is refused.
PythonAppend AppendPythonPluginSignature(const std::string& path, const std::string& text);

}  // namespace tmrk
