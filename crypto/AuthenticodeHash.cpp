#include "crypto/AuthenticodeHash.h"

#include "crypto/OpenSsl.h"

namespace tmrk {

bool ComputeImageHash(const PeFile& file, const PeHeaders& headers, const CertificateTable& table,
                      const EVP_MD* md, std::string* digest) {
  digest->clear();
  ErrorQueueGuard guard;
  const uint64_t size = file.Size();
  if (md == nullptr || !headers.HasDirectory(kCertificateDirectory)) return false;
  const uint64_t checkSum = headers.checkSumOffset;
  const uint64_t entry = headers.DirectoryEntryOffset(kCertificateDirectory);
  // The skipped fields lie inside the optional header, which the reader
  // already found inside the file; the table must not overlap them.
  if (checkSum + 4 > entry || entry + 8 > size) return false;
  uint64_t tableStart = size;
  uint64_t tableEnd = size;
  if (table.present) {
    if (table.offset < entry + 8 || table.offset > size || table.size > size - table.offset) return false;
    tableStart = table.offset;
    tableEnd = table.offset + table.size;
  }

  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  const PeFile::ChunkSink update = [&ctx](std::string_view chunk) {
    return EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1;
  };
  if (!file.ReadRange(0, checkSum, update) || !file.ReadRange(checkSum + 4, entry - checkSum - 4, update) ||
      !file.ReadRange(entry + 8, tableStart - entry - 8, update) ||
      !file.ReadRange(tableEnd, size - tableEnd, update)) {
    return false;
  }
  if (!table.present && size % 8 != 0) {
    static const char kZeros[8] = {};
    if (!update(std::string_view(kZeros, 8 - size % 8))) return false;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1) return false;
  digest->assign(reinterpret_cast<const char*>(value), length);
  return true;
}

}  // namespace tmrk
