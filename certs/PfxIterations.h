// The key derivation work a PFX file asks for. Its MAC check and each of its
// decryptions run as many iterations as the file names, so a file of a few
// hundred bytes could make one load take hours. Real files name a few
// thousand (2048 is OpenSSL's default, 2000 and 10000 other tools'), so a
// file whose counts add up to more than kMaxPfxIterations is refused before
// the derivation that would pass the limit runs.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>

namespace tmrk {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzzing wants thousands of loads a second; the limit's check is the same.
inline constexpr uint64_t kMaxPfxIterations = 100'000;
#else
inline constexpr uint64_t kMaxPfxIterations = 10'000'000;
#endif

class IterationBudget {
 public:
  // Counts the MAC's iterations (once, however many passwords are tried).
  [[nodiscard]] bool ChargeMac(const PKCS12* p12);
  // Counts what the decryption with a password-based algorithm costs:
  // PKCS #5 v1 and PKCS #12 iterations, PBKDF2 iterations, or scrypt's
  // N * r * p. An algorithm that names none costs nothing here, as it
  // derives nothing.
  [[nodiscard]] bool ChargeDecryption(const X509_ALGOR* algorithm);
  // True once a charge was refused.
  bool exceeded() const { return exceeded_; }

 private:
  [[nodiscard]] bool Charge(uint64_t iterations);
  uint64_t spent_ = 0;
  bool exceeded_ = false;
};

}  // namespace tmrk
