// A PFX file as the certificate loader reads it. The first byte picks the
// password (none, empty, or the seeds' "pw"); the rest is the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "certs/PfxFile.h"
#include "fuzz/FuzzSupport.h"

using namespace tmrk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string kEmpty;
  static const std::string kSeedPassword = "pw";
  const std::string* passwords[] = {nullptr, &kEmpty, &kSeedPassword};
  const std::string* password = passwords[data[0] % 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  PfxContents contents;
  if (!ReadPfx(bytes, password, &contents)) return 0;
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  if (FindKeyedCertificate(contents, &certificate, &key)) {
    fuzz::Require(certificate != nullptr && key != nullptr, "a keyed certificate comes with its key");
  }
  return 0;
}
