// A Windows image: the PE reader's headers, section table and certificate
// table, the image hash over what they describe, and the whole Authenticode
// check of the file.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "crypto/Authenticode.h"
#include "crypto/AuthenticodeHash.h"
#include "fuzz/FuzzSupport.h"
#include "pe/PeFile.h"
#include "pe/PeImage.h"

using namespace tmrk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TrustFixtureRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile memory;
  memory.Fill(data, size);

  PeFile file;
  fuzz::Require(file.Open(memory.path()), "the image opens");
  PeHeaders headers;
  if (ReadPeHeaders(file, &headers)) {
    for (const PeDataDirectory& directory : headers.directories) (void)RvaToFileOffset(headers, directory.virtualAddress);
    CertificateTable table;
    if (ReadCertificateTable(file, headers, &table)) {
      for (const WinCertificate& entry : table.entries) {
        fuzz::Require(entry.length >= 8 && entry.offset <= size && entry.length <= size - entry.offset,
                      "a certificate entry lies inside the file");
      }
      std::string hash;
      (void)ComputeImageHash(file, headers, table, EVP_sha256(), &hash);
    }
  }

  const TrustVerdict verdict = VerifyAuthenticode(memory.path());
  (void)StateFromTrustVerdict(verdict);
  (void)TrustCodeText(TrustVerdictCode(verdict));
  return 0;
}
