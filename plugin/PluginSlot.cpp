#include "plugin/PluginSlot.h"

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "base/SignedFile.h"
#include "pe/PeExports.h"
#include "plugin/PluginSignature.h"

namespace tmrk {
namespace {

constexpr uint16_t kMinOptionalHeaderSize = 120;  // through the export directory's entry

bool WriteAt(SignedFile& file, uint64_t offset, const std::string& bytes) {
  size_t written = 0;
  return file.Seek(static_cast<int64_t>(offset), SignedFile::Origin::start) &&
         file.WriteExact(bytes.data(), bytes.size(), &written);
}

}  // namespace

bool FindPluginSignatureSlot(const std::string& path, std::string* slot, uint64_t* offset) {
  slot->clear();
  *offset = 0;
  PeFile file;
  if (!file.Open(path)) return false;
  PeHeaders headers;
  uint32_t rva = 0;
  std::string bytes;
  if (!ReadPeHeaders(file, &headers) || !headers.IsPe32Plus() || !headers.IsDll() ||
      headers.sizeOfOptionalHeader < kMinOptionalHeaderSize ||
      !FindExportAddress(file, headers, kPluginSignatureName, &rva)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The file is no 64-bit library that exports a plugin signature slot");
    return false;
  }
  const uint64_t at = RvaToFileOffset(headers, rva);
  if (!file.ReadAt(at, kPluginSignatureSize, &bytes)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The plugin signature slot lies past the end of the file");
    return false;
  }
  *slot = std::move(bytes);
  *offset = at;
  return true;
}

bool WritePluginSignatureSlot(const std::string& path, uint64_t offset, const std::string& signature) {
  if (offset == 0 || signature.size() != kPluginSignatureSize) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "A plugin signature for the slot is " +
                                            std::to_string(kPluginSignatureSize) + " bytes long");
    return false;
  }
  SignedFile file;
  if (!file.Open(path, true, false)) return false;
  // The slot must already be there: writing past the end would grow the file.
  const int64_t size = file.Size();
  if (size < 0 || offset > static_cast<uint64_t>(size) || kPluginSignatureSize > static_cast<uint64_t>(size) - offset) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The plugin signature slot lies past the end of the file");
    return false;
  }
  std::string old(kPluginSignatureSize, '\0');
  size_t read = 0;
  if (!file.Seek(static_cast<int64_t>(offset), SignedFile::Origin::start) ||
      !file.ReadExact(old.data(), old.size(), &read)) {
    return false;
  }
  if (!WriteAt(file, offset, signature)) {
    const LastError failure = GetLastErrorInfo();
    // Part of the new bytes may have landed; the old ones go back.
    (void)WriteAt(file, offset, old);
    SetLastErrorInfo(failure.code, failure.text);
    return false;
  }
  return file.Close();
}

}  // namespace tmrk
