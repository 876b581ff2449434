/*
 * Estimates the key derivation work a PFX file asks for and refuses it once the running total
 * would pass kMaxPfxIterations. One IterationBudget serves one read: ChargeMac counts the MAC's
 * iterations, and ChargeDecryption turns each algorithm's parameters (PKCS #5 v1 or PKCS #12 salt
 * and count, or PBES2 with PBKDF2 or scrypt) into a count that Charge adds. A refused charge sets
 * exceeded, which lets a caller tell too much work from other failures.
 */
#include "certs/PfxIterations.h"

#include <memory>

#include "crypto/OpenSsl.h"

namespace tmrk {
namespace {

using PbeParamPtr = std::unique_ptr<PBEPARAM, FnDeleter<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, FnDeleter<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, FnDeleter<PBKDF2PARAM, PBKDF2PARAM_free>>;
using ScryptParamsPtr = std::unique_ptr<SCRYPT_PARAMS, FnDeleter<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;

// Saturating value: it is larger than kMaxPfxIterations, so any charge of it is refused.
constexpr uint64_t kTooMany = UINT64_MAX;

// A count as the derivation reads it: zero and negative counts run once,
// and one too large for 64 bits is too many.
uint64_t Count(const ASN1_INTEGER* value) {
  if (value == nullptr) return 1;
  int64_t count = 0;
  if (ASN1_INTEGER_get_int64(&count, value) != 1) return kTooMany;
  return count < 1 ? 1 : static_cast<uint64_t>(count);
}

// Multiplies without wrapping: with a = 2^32 and b = 2^33, b exceeds UINT64_MAX / a (about 2^32),
// so the result is kTooMany rather than a small wrapped number.
uint64_t Product(uint64_t a, uint64_t b) { return a != 0 && b > kTooMany / a ? kTooMany : a * b; }


// Zero means nothing to charge: parameters that do not parse or a derivation other than PBKDF2 and
// scrypt.
uint64_t Pbes2Iterations(const ASN1_TYPE* parameter) {
  Pbe2ParamPtr pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr) return 0;
  switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
      Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
      return kdf ? Count(kdf->iter) : 0;
    }
    case NID_id_scrypt: {
      ScryptParamsPtr kdf(static_cast<SCRYPT_PARAMS*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
      if (!kdf) return 0;
      // scrypt's work is N * r * p, e.g. 16384 * 8 * 1 = 131072.
      return Product(Product(Count(kdf->costParameter), Count(kdf->blockSize)),
                     Count(kdf->parallelizationParameter));
    }
    default:
      return 0;  // no derivation OpenSSL would run
  }
}

}  // namespace

bool IterationBudget::Charge(uint64_t iterations) {
  // Compared against the room left rather than spent_ + iterations, which cannot overflow, since
  // spent_ never passes the limit. With 9,999,000 spent, a charge of 2048 exceeds the 1000 left
  // and is refused, leaving spent_ unchanged.
  if (iterations > kMaxPfxIterations - spent_) {
    exceeded_ = true;
    return false;
  }
  spent_ += iterations;
  return true;
}

bool IterationBudget::ChargeMac(const PKCS12* p12) {
  if (PKCS12_mac_present(p12) != 1) return true;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  return Charge(Count(iterations));
}

bool IterationBudget::ChargeDecryption(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return true;
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) return Charge(Pbes2Iterations(algorithm->parameter));
  // The PKCS #5 v1 and PKCS #12 schemes share one parameter: salt and count.
  PbeParamPtr pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
  return Charge(pbe ? Count(pbe->iter) : 0);
}

}  // namespace tmrk
