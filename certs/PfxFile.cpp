#include "certs/PfxFile.h"

#include <climits>
#include <string>

#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "certs/PfxIterations.h"

namespace tmrk {
namespace {

struct Password {
  const char* data = nullptr;  // null: no password at all
  int length = 0;
};

bool ChoosePassword(PKCS12* p12, const std::string* given, Password* chosen) {
  if (given != nullptr && !given->empty()) {
    if (given->size() > static_cast<size_t>(INT_MAX)) return false;
    chosen->data = given->data();
    chosen->length = static_cast<int>(given->size());
    return PKCS12_mac_present(p12) != 1 ||
           PKCS12_verify_mac(p12, chosen->data, chosen->length) == 1;
  }
  // An empty password is written in two ways (an empty string, or no
  // string at all); files in the wild use both.
  if (PKCS12_mac_present(p12) != 1) {
    chosen->data = "";
    return true;
  }
  if (PKCS12_verify_mac(p12, "", 0) == 1) {
    chosen->data = "";
    return true;
  }
  chosen->data = nullptr;
  return PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

bool TakeBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const Password& password, int depth,
              IterationBudget* budget, PfxContents* out) {
  // Nested safe contents are legal but never deep; a deep nest is hostile.
  if (depth > 8) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
        EvpPkeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
        if (!key) return false;
        out->keys.push_back(std::move(key));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* algorithm = nullptr;
        if (const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag); shrouded != nullptr) {
          X509_SIG_get0(shrouded, &algorithm, nullptr);
        }
        if (!budget->ChargeDecryption(algorithm)) return false;
        Pkcs8InfoPtr info(PKCS12_decrypt_skey(bag, password.data, password.length));
        EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
        if (!key) return false;
        out->keys.push_back(std::move(key));
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert || sk_X509_push(out->certificates.get(), cert.get()) <= 0) return false;
        cert.release();  // the stack owns it now
        break;
      }
      case NID_safeContentsBag:
        if (!TakeBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, budget, out)) return false;
        break;
      default:
        break;  // CRLs, secrets: nothing the system uses
    }
  }
  return true;
}

std::string TooManyIterations() {
  return "The PFX file asks for more than " + std::to_string(kMaxPfxIterations) + " key derivation iterations";
}

// One attempt with the providers loaded now; noPfx tells a failure that no
// provider can mend (the bytes are no PFX, or ask for too much work) from
// one that another might.
bool ReadPfxOnce(std::string_view bytes, const std::string* password, PfxContents* out,
                 bool* noPfx) {
  *noPfx = true;
  out->certificates.reset(sk_X509_new_null());
  out->keys.clear();
  if (!out->certificates || bytes.empty() || bytes.size() > static_cast<size_t>(LONG_MAX)) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The file is no PFX file");
    return false;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = in + bytes.size();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size())));
  if (!p12 || in != end) {
    SetLastErrorInfo(E_INVALIDARG_CODE, "The file is no PFX file");
    return false;
  }
  IterationBudget budget;
  if (!budget.ChargeMac(p12.get())) {
    SetLastErrorInfo(E_FAIL_CODE, TooManyIterations());
    return false;
  }
  *noPfx = false;
  Password chosen;
  if (!ChoosePassword(p12.get(), password, &chosen)) {
    SetLastErrorFromOpenSsl("The password does not open the PFX file");
    return false;
  }
  Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) {
    SetLastErrorFromOpenSsl("The PFX file cannot be read");
    return false;
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    SafeBagStackPtr bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr &&
            !budget.ChargeDecryption(safe->d.encrypted->enc_data->algorithm)) {
          break;
        }
        bags.reset(PKCS12_unpack_p7encdata(safe, chosen.data, chosen.length));
        break;
      default:
        continue;  // enveloped (public-key) safes are not used for PFX exports
    }
    if (!bags || !TakeBags(bags.get(), chosen, 0, &budget, out)) {
      out->certificates.reset(sk_X509_new_null());
      out->keys.clear();
      if (budget.exceeded()) {
        *noPfx = true;  // another provider would only do the same work again
        SetLastErrorInfo(E_FAIL_CODE, TooManyIterations());
      } else {
        SetLastErrorFromOpenSsl("The PFX file cannot be read");
      }
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadPfx(std::string_view bytes, const std::string* password, PfxContents* out) {
  ErrorQueueGuard guard;
  bool noPfx = true;
  if (ReadPfxOnce(bytes, password, out, &noPfx)) return true;
  // Files exported by older systems protect their bags with RC2 or other
  // retired ciphers, which only the legacy provider has. Loading it costs a
  // module load, so only a file that did not open without it pays for it.
  if (noPfx || LegacyProviderLoaded()) return false;
  LoadCryptoProviders();
  ERR_clear_error();
  return ReadPfxOnce(bytes, password, out, &noPfx);
}

bool FindKeyedCertificate(const PfxContents& contents, X509** certificate, EVP_PKEY** key) {
  *certificate = nullptr;
  *key = nullptr;
  for (int i = 0; i < sk_X509_num(contents.certificates.get()); ++i) {
    X509* cert = sk_X509_value(contents.certificates.get(), i);
    const EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    if (publicKey == nullptr) continue;
    for (const EvpPkeyPtr& candidate : contents.keys) {
      if (EVP_PKEY_eq(publicKey, candidate.get()) == 1) {
        *certificate = cert;
        *key = candidate.get();
        return true;
      }
    }
  }
  return false;
}

}  // namespace tmrk
