#include "certs/KeyUri.h"

#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>

#include <initializer_list>

#include "base/Ascii.h"
#include "base/LastError.h"
#include "base/ResultCodes.h"
#include "certs/FileBytes.h"

namespace tmrk {
namespace {

using UiMethodPtr = std::unique_ptr<UI_METHOD, FnDeleter<UI_METHOD, UI_destroy_method>>;
inline void CloseStore(OSSL_STORE_CTX* store) { (void)OSSL_STORE_close(store); }
using StorePtr = std::unique_ptr<OSSL_STORE_CTX, FnDeleter<OSSL_STORE_CTX, CloseStore>>;
using StoreInfoPtr = std::unique_ptr<OSSL_STORE_INFO, FnDeleter<OSSL_STORE_INFO, OSSL_STORE_INFO_free>>;

constexpr std::string_view kPkcs11Prefix = "pkcs11:";
constexpr std::string_view kPinValue = "pin-value=";
constexpr std::string_view kPinSource = "pin-source=";

// What the UI method answers a token's question with, and whether the token
// asked at all.
struct PinAnswer {
  const std::string* pin = nullptr;
  bool asked = false;
};

int AnswerPin(UI* ui, UI_STRING* question) {
  const int type = UI_get_string_type(question);
  if (type != UIT_PROMPT && type != UIT_VERIFY) return 1;
  auto* answer = static_cast<PinAnswer*>(UI_get0_user_data(ui));
  if (answer == nullptr) return 0;
  answer->asked = true;
  // No PIN given: the question fails rather than waiting on a terminal.
  if (answer->pin == nullptr || answer->pin->empty()) return 0;
  return UI_set_result_ex(ui, question, answer->pin->data(), static_cast<int>(answer->pin->size())) == 0 ? 1 : 0;
}

// Makes a UI method the default for its scope. A provider whose question
// the UI method did not answer falls back to the default one, which would
// ask on the terminal; a run must not stop for that, nor hand the token a
// second, typed PIN.
class DefaultUiScope {
 public:
  explicit DefaultUiScope(const UI_METHOD* method) : previous_(UI_get_default_method()) {
    UI_set_default_method(method);
  }
  ~DefaultUiScope() { UI_set_default_method(previous_); }
  DefaultUiScope(const DefaultUiScope&) = delete;
  DefaultUiScope& operator=(const DefaultUiScope&) = delete;

 private:
  const UI_METHOD* previous_;
};

// RFC 3986: a letter, then letters, digits, "+", "-" or "."; a name without
// one is a file name.
std::string SchemeOf(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "file";
  for (size_t i = 0; i < colon; ++i) {
    const char c = LowerAsciiChar(uri[i]);
    const bool letter = c >= 'a' && c <= 'z';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "file";
  }
  return LowerAscii(std::string(uri.substr(0, colon)));
}

// Calls visit(attribute, separator) for each attribute of the URI, the
// scheme and its colon apart, in order; separator is the character that
// ends it, or '\0' for the last. Attributes run to the next ';' in the path
// and to the next '&' in the query; a PIN may stand in either.
template <typename Visit>
void ForEachAttribute(std::string_view uri, Visit visit) {
  const size_t colon = uri.find(':');
  size_t pos = colon == std::string_view::npos ? 0 : colon + 1;
  while (pos <= uri.size()) {
    size_t end = uri.find_first_of(";?&", pos);
    if (end == std::string_view::npos) end = uri.size();
    visit(uri.substr(pos, end - pos), end == uri.size() ? '\0' : uri[end]);
    pos = end + 1;
  }
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// The URI without the attributes that start with one of the prefixes.
std::string WithoutAttributes(std::string_view uri, std::initializer_list<std::string_view> prefixes) {
  const size_t colon = uri.find(':');
  std::string kept(uri.substr(0, colon == std::string_view::npos ? 0 : colon + 1));
  ForEachAttribute(uri, [&](std::string_view attribute, char separator) {
    bool dropped = false;
    for (std::string_view prefix : prefixes) dropped = dropped || StartsWithIgnoringCase(attribute, prefix);
    if (!dropped) kept.append(attribute);
    if (separator != '\0' && (!dropped || separator == '?')) kept.push_back(separator);
  });
  while (!kept.empty() && (kept.back() == ';' || kept.back() == '&' || kept.back() == '?')) kept.pop_back();
  return kept;
}

// Opens the URI with the PIN behind a UI method and scans it for the first
// object of the expected type. *asked tells whether the token asked for a
// PIN.
bool ScanStore(const std::string& uri, const std::string* pin, int expected, StoreInfoPtr* found,
               bool* asked) {
  found->reset();
  *asked = false;
  UiMethodPtr ui(UI_create_method("TmrkSignTool PIN"));
  if (!ui || UI_method_set_reader(ui.get(), &AnswerPin) != 0) {
    SetLastErrorFromOpenSsl("Unspecified error");
    return false;
  }
  const DefaultUiScope quiet(ui.get());
  PinAnswer answer{pin, false};
  StorePtr store(OSSL_STORE_open_ex(uri.c_str(), nullptr, nullptr, ui.get(), &answer, nullptr, nullptr, nullptr));
  if (!store) {
    // The provider is there, yet it has no module to reach a token with.
    if (ERR_GET_REASON(ERR_peek_error()) == OSSL_STORE_R_UNREGISTERED_SCHEME && IsPkcs11Uri(uri)) {
      ERR_clear_error();
      SetLastErrorInfo(E_FAIL_CODE,
                       "the PKCS #11 provider cannot load a token module; name it with "
                       "PKCS11_PROVIDER_MODULE or in OpenSSL's configuration");
      return false;
    }
    SetLastErrorFromOpenSsl("The URI cannot be opened");
    return false;
  }
  (void)OSSL_STORE_expect(store.get(), expected);
  while (OSSL_STORE_eof(store.get()) == 0) {
    StoreInfoPtr info(OSSL_STORE_load(store.get()));
    if (!info) {
      if (OSSL_STORE_error(store.get()) != 0) break;
      continue;
    }
    if (OSSL_STORE_INFO_get_type(info.get()) == expected) {
      *found = std::move(info);
      break;
    }
  }
  *asked = answer.asked;
  if (ERR_peek_error() != 0) {
    SetLastErrorFromOpenSsl("");
  } else {
    ClearLastError();
  }
  return true;
}

// The first object of the expected type that the URI names.
bool LoadStoreObject(const std::string& uri, const std::string& pin, int expected, const char* what,
                     StoreInfoPtr* found) {
  found->reset();
  const std::string scheme = SchemeOf(uri);
  if (!ServeStoreScheme(scheme)) {
    SetLastErrorInfo(E_FAIL_CODE, "no provider for '" + scheme + ":' URIs; install the PKCS #11 provider");
    return false;
  }
  bool asked = false;
  if (!ScanStore(uri, &pin, expected, found, &asked)) return false;
  if (*found) return true;
  const LastError reason = GetLastErrorInfo();
  if (asked && pin.empty()) {
    SetLastErrorInfo(ERROR_INVALID_PASSWORD_CODE, "The token needs its PIN; give it with -pass or -passfile");
    return false;
  }
  // A token keeps a session logged in once a PIN opened it, so a second
  // look asks again only when the PIN was refused. It gets no PIN, from us
  // or the URI, so a refusal never costs the token one more of its few
  // tries.
  const std::string withoutPin = WithoutAttributes(uri, {kPinValue, kPinSource});
  const bool pinOffered = asked || withoutPin.size() != uri.size();
  StoreInfoPtr again;
  bool askedAgain = false;
  if (pinOffered && ScanStore(withoutPin, nullptr, expected, &again, &askedAgain) && askedAgain) {
    SetLastErrorInfo(ERROR_INVALID_PASSWORD_CODE, "The token does not accept the PIN");
    return false;
  }
  SetLastErrorInfo(reason.code != 0 ? reason.code : NTE_BAD_KEYSET_CODE,
                   reason.code != 0 ? reason.text : std::string("The URI names no ") + what);
  return false;
}

// One certificate in DER filling the file, or the first PEM certificate.
bool CertificateFromFile(const std::string& path, X509Ptr* cert) {
  std::string bytes;
  if (!ReadWholeFile(path, kMaxCredentialFileSize, &bytes)) return false;
  *cert = CertificateFromDer(bytes);
  if (*cert) return true;
  if (bytes.size() <= static_cast<size_t>(INT_MAX)) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) cert->reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  if (*cert) return true;
  SetLastErrorInfo(E_INVALIDARG_CODE, "The file is neither a DER nor a PEM certificate");
  return false;
}

}  // namespace

bool IsPkcs11Uri(std::string_view text) { return StartsWithIgnoringCase(text, kPkcs11Prefix); }

std::string ShownUri(std::string_view uri) { return WithoutAttributes(uri, {kPinValue}); }

bool CarriesPinValue(std::string_view uri) { return ShownUri(uri).size() != uri.size(); }

void BlankPinValues(char* uri) {
  const std::string_view text(uri);
  ForEachAttribute(text, [&](std::string_view attribute, char) {
    if (!StartsWithIgnoringCase(attribute, kPinValue)) return;
    char* value = uri + (attribute.data() - text.data()) + kPinValue.size();
    for (size_t i = kPinValue.size(); i < attribute.size(); ++i) *value++ = '\0';
  });
}

bool LoadSignerCertificate(CertificateContext* context, const std::string& source, const std::string& pin) {
  ErrorQueueGuard guard;
  if (context == nullptr || source.empty()) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  if (!IsPkcs11Uri(source)) return CertificateFromFile(source, &context->certificate);
  StoreInfoPtr info;
  if (!LoadStoreObject(source, pin, OSSL_STORE_INFO_CERT, "certificate", &info)) return false;
  context->certificate.reset(OSSL_STORE_INFO_get1_CERT(info.get()));
  if (context->certificate) return true;
  SetLastErrorFromOpenSsl("The certificate cannot be read");
  return false;
}

bool LoadUriKey(CertificateContext* context, const std::string& uri, const std::string& pin) {
  ErrorQueueGuard guard;
  if (context == nullptr || !context->certificate || uri.empty()) {
    SetLastErrorCode(E_POINTER_CODE);
    return false;
  }
  context->privateKey.reset();
  StoreInfoPtr info;
  if (!LoadStoreObject(uri, pin, OSSL_STORE_INFO_PKEY, "private key", &info)) return false;
  EvpPkeyPtr key(OSSL_STORE_INFO_get1_PKEY(info.get()));
  if (!key) {
    SetLastErrorFromOpenSsl("The private key cannot be read");
    return false;
  }
  return TakeMatchingKey(context, std::move(key));
}

}  // namespace tmrk
