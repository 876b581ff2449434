#include "plugin/PythonScript.h"

#include <algorithm>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/SignedFile.h"
#include "plugin/EscapedHex.h"
#include "plugin/PluginSlot.h"

namespace tmrk {
namespace {

// Reads the whole open file in chunks, carrying the last bytes of each chunk
// into the next so that a name across a chunk border is found.
bool ScanForName(SignedFile& file, bool* found) {
  *found = false;
  const int64_t size = file.Size();
  if (size < 0 || !file.Seek(0, SignedFile::Origin::start)) return false;
  if (size == 0) return true;
  const std::string_view name = kPluginSignatureName;
  std::string window;
  file.SetRemaining(static_cast<uint64_t>(size));
  const bool read = file.ReadChunks([&](std::string_view chunk) {
    window.append(chunk);
    if (ContainsPluginSignatureName(window)) {
      *found = true;
      return false;
    }
    window.erase(0, window.size() - std::min(window.size(), name.size() - 1));
    return true;
  });
  return read || *found;
}

// The file with its name found, when it can be read; the update open that
// failed before may have failed for the mode or a lock alone.
bool NameFoundOnRead(const std::string& path) {
  SignedFile file;
  bool found = false;
  return file.Open(path, false, false) && ScanForName(file, &found) && found;
}

}  // namespace

bool ContainsPluginSignatureName(std::string_view line) {
  return line.find(kPluginSignatureName) != std::string_view::npos;
}

bool IsPythonScriptName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".py";
}

PythonAppend AppendPythonPluginSignature(const std::string& path, const std::string& text) {
  SignedFile file;
  if (!file.Open(path, true, false)) {
    const LastError failure = GetLastErrorInfo();
    if (NameFoundOnRead(path)) return PythonAppend::nameFound;
    SetLastErrorInfo(failure.code, failure.text);
    return PythonAppend::failed;
  }
  bool found = false;
  if (!ScanForName(file, &found)) return PythonAppend::failed;
  if (found) return PythonAppend::nameFound;
  if (!IsEscapedHexText(text)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The plugin signature is not in its \\xHH text form");
    return PythonAppend::failed;
  }
  const int64_t size = file.Size();
  const std::string line = "\n" + std::string(kPluginSignatureName) + " = \"" + text + "\"\n";
  size_t written = 0;
  if (size < 0 || !file.Seek(size, SignedFile::Origin::start) ||
      !file.WriteExact(line.data(), line.size(), &written)) {
    const LastError failure = GetLastErrorInfo();
    // A part of the line must not stay behind.
    if (written > 0) (void)(file.Seek(size, SignedFile::Origin::start) && file.TruncateHere());
    SetLastErrorInfo(failure.code, failure.text);
    return PythonAppend::failed;
  }
  return file.Close() ? PythonAppend::appended : PythonAppend::failed;
}

}  // namespace tmrk
