#include "crypto/SignatureReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "crypto/DetachedSignature.h"
#include "crypto/SignatureInfo.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;

constexpr int64_t kExampleTime = 1615803753;  // 2021-03-15 10:22:33 UTC

std::string SignWith(const Issued& issued, const SignatureExtras& extras) {
  Certificate certificate;
  certificate.context = std::make_unique<CertificateContext>();
  certificate.context->certificate = ShareCertificate(issued.cert.get());
  certificate.context->privateKey = ShareKey(issued.key.get());
  const std::string content = "@echo off\r\n";
  std::string signature;
  EXPECT_TRUE(SignDetached(certificate, extras,
                           [&](const ContentSink& sink) { return sink(content); }, &signature));
  return signature;
}

template <typename T>
std::string Der(const T* object, int (*encode)(const T*, unsigned char**)) {
  const int size = encode(object, nullptr);
  std::string der(static_cast<size_t>(size > 0 ? size : 0), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  encode(object, &out);
  return der;
}

// A countersigner's SignerInfo that carries a signing time (its signature
// value is a placeholder: the reader only looks for its time and signer).
std::string CountersignerDer(const Issued& countersigner) {
  std::unique_ptr<PKCS7_SIGNER_INFO, FnDeleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>> info(
      PKCS7_SIGNER_INFO_new());
  EXPECT_EQ(PKCS7_SIGNER_INFO_set(info.get(), countersigner.cert.get(), countersigner.key.get(),
                                  EVP_sha256()), 1);
  EXPECT_EQ(PKCS7_add0_attrib_signing_time(info.get(), ASN1_TIME_set(nullptr, kExampleTime)), 1);
  EXPECT_EQ(ASN1_STRING_set(info->enc_digest, "sig", 3), 1);
  return Der(info.get(), i2d_PKCS7_SIGNER_INFO);
}

// A timestamp token: a signed message of its own with the countersigner
// and, when asked, its certificate.
std::string TokenDer(const Issued& countersigner, bool withCertificate) {
  const std::string signerDer = CountersignerDer(countersigner);
  const auto* in = reinterpret_cast<const unsigned char*>(signerDer.data());
  PKCS7_SIGNER_INFO* info = d2i_PKCS7_SIGNER_INFO(nullptr, &in, static_cast<long>(signerDer.size()));
  Pkcs7Ptr token(PKCS7_new());
  EXPECT_EQ(PKCS7_set_type(token.get(), NID_pkcs7_signed), 1);
  EXPECT_EQ(PKCS7_content_new(token.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(PKCS7_add_signer(token.get(), info), 1);  // takes info over
  if (withCertificate) {
    EXPECT_EQ(PKCS7_add_certificate(token.get(), countersigner.cert.get()), 1);
  }
  return Der(token.get(), i2d_PKCS7);
}

// The signature with one more unsigned attribute (a SEQUENCE value) and,
// when given, one more certificate.
std::string WithAttribute(const std::string& signature, const char* oid, const std::string& value,
                          X509* extraCertificate) {
  const auto* in = reinterpret_cast<const unsigned char*>(signature.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &in, static_cast<long>(signature.size())));
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  std::unique_ptr<ASN1_OBJECT, FnDeleter<ASN1_OBJECT, ASN1_OBJECT_free>> type(OBJ_txt2obj(oid, 1));
  EXPECT_NE(X509at_add1_attr_by_OBJ(&signer->unauth_attr, type.get(), V_ASN1_SEQUENCE,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size())), nullptr);
  if (extraCertificate != nullptr) {
    EXPECT_EQ(PKCS7_add_certificate(p7.get(), extraCertificate), 1);
  }
  return Der(p7.get(), i2d_PKCS7);
}

class SignatureReading : public ::testing::Test {
 protected:
  SignatureReading() : pki_(dir_), env_(pki_.env()) {}
  TempDir dir_;
  Pki pki_;
  ScopedEnvironment env_;
};

TEST_F(SignatureReading, ExampleSignatureReadsBack) {
  const Issued signer = pki_.Leaf("Script Signer");
  std::u16string timeText;
  FormatSigningTime(kExampleTime, u"Time from this computer", &timeText);
  ASSERT_EQ(timeText, u"03/15/2021/10/22/33/Time from this computer");
  const std::string signature = SignWith(signer, {u"Release", timeText});

  Certificate certificate;
  SignatureExtras extras;
  ASSERT_TRUE(ReadSignature(signature, &certificate, &extras));
  EXPECT_EQ(extras.comment, u"Release");
  EXPECT_EQ(extras.timeText, timeText);
  ASSERT_FALSE(certificate.empty());
  EXPECT_EQ(X509_cmp(certificate.context->certificate.get(), signer.cert.get()), 0);
  EXPECT_NE(certificate.context->signerInfo, nullptr);
  std::u16string label;
  int64_t time = 0;
  ParseSigningTime(extras.timeText, &label, &time);
  EXPECT_EQ(time, kExampleTime);
  EXPECT_EQ(label, u"Time from this computer");

  SignatureInfo info;
  ASSERT_TRUE(GetSignatureInfo(certificate, &info));
  EXPECT_EQ(info.subjectName, "Script Signer");
  EXPECT_EQ(info.serialNumber, signer.serialHex);
  EXPECT_EQ(info.countersignatureTime, 0);
  EXPECT_EQ(info.countersignatureTimeText, "");
}

TEST_F(SignatureReading, MissingExtrasReadAsEmpty) {
  const Issued signer = pki_.Leaf("Signer");
  struct Case {
    const char* name;
    SignatureExtras extras;
  };
  const Case cases[] = {
      {"no extras at all", {}},
      {"time text only", {u"", u"01/01/2020/00/00/00/x"}},
      {"comment only", {u"just a comment", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate certificate;
    SignatureExtras extras{u"stale", u"stale"};
    ASSERT_TRUE(ReadSignature(SignWith(signer, c.extras), &certificate, &extras));
    EXPECT_EQ(extras.comment, c.extras.comment);
    EXPECT_EQ(extras.timeText, c.extras.timeText);
  }
  Certificate certificate;
  SignatureExtras extras;
  EXPECT_FALSE(ReadSignature("", &certificate, &extras));
  EXPECT_TRUE(certificate.empty());
}

TEST_F(SignatureReading, SignerMustBeAmongTheCertificates) {
  const Issued signer = pki_.Leaf("Signer");
  const std::string signature = SignWith(signer, {u"c", u""});
  const auto* in = reinterpret_cast<const unsigned char*>(signature.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &in, static_cast<long>(signature.size())));
  sk_X509_pop_free(p7->d.sign->cert, X509_free);
  p7->d.sign->cert = nullptr;
  Certificate certificate;
  SignatureExtras extras;
  EXPECT_FALSE(ReadSignature(Der(p7.get(), i2d_PKCS7), &certificate, &extras));
  EXPECT_TRUE(certificate.empty());
}

TEST_F(SignatureReading, CountersignatureTime) {
  const Issued signer = pki_.Leaf("Signer");
  const Issued stamper = pki_.Leaf("Time Stamper");
  const std::string signature = SignWith(signer, {u"Release", u""});
  const char* kCountersignature = "1.2.840.113549.1.9.6";
  const char* kToken = "1.3.6.1.4.1.311.3.3.1";
  // An INTEGER of 200 bytes. DER sorts a SET OF attributes by encoding, so
  // the value is long enough to stay behind the extras attribute.
  const std::string kNotASignerInfo = std::string("\x02\x81\xc8", 3) + std::string(200, '\x01');
  struct Case {
    const char* name;
    std::string signature;
    bool readable;
    int64_t time;
  };
  const Case cases[] = {
      {"countersigner's certificate included",
       WithAttribute(signature, kCountersignature, CountersignerDer(stamper), stamper.cert.get()),
       true, kExampleTime},
      {"countersigner's certificate missing",
       WithAttribute(signature, kCountersignature, CountersignerDer(stamper), nullptr), false, 0},
      {"token with its certificate",
       WithAttribute(signature, kToken, TokenDer(stamper, true), nullptr), true, kExampleTime},
      {"token without its certificate",
       WithAttribute(signature, kToken, TokenDer(stamper, false), stamper.cert.get()), false, 0},
      {"undecodable countersignature counts as absent",
       WithAttribute(signature, kCountersignature, kNotASignerInfo, nullptr), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate certificate;
    SignatureExtras extras;
    ASSERT_EQ(ReadSignature(c.signature, &certificate, &extras), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(extras.comment, u"Release");  // the extras stay the first attribute
    SignatureInfo info;
    ASSERT_TRUE(GetSignatureInfo(certificate, &info));
    EXPECT_EQ(info.countersignatureTime, c.time);
    EXPECT_EQ(info.countersignatureTimeText, c.time != 0 ? FormatLocalTimestamp(c.time) : "");
  }
}

std::string Utf16Le(const std::u16string& text, bool terminate) {
  std::string bytes = ExtrasBytes(text);
  if (!terminate) bytes.resize(bytes.size() - 2);
  return bytes;
}

TEST(SignatureReader, ParseExtrasBytesNeverReadsPastTheText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string timeText;
    std::u16string comment;
  };
  const Case cases[] = {
      {"time and comment", Utf16Le(u"5;abcdefgh", true), u"abcde", u"fgh"},
      {"time alone", Utf16Le(u"3;abc", true), u"abc", u""},
      {"comment alone", Utf16Le(u"0;Release", true), u"", u"Release"},
      {"count larger than what follows", Utf16Le(u"99;abc", true), u"abc", u""},
      {"count far past the limits", Utf16Le(u"99999999999999;ab", true), u"ab", u""},
      {"blanks and a plus sign", Utf16Le(u" \t+3;abcdef", true), u"abc", u"def"},
      {"negative count", Utf16Le(u"-2;xyz", true), u"", u"xyz"},
      {"no digits skips one unit", Utf16Le(u"abc", true), u"", u"bc"},
      {"separator need not be ';'", Utf16Le(u"2#abc", true), u"ab", u"c"},
      {"count alone", Utf16Le(u"3", true), u"", u""},
      {"zero unit ends the text", Utf16Le(std::u16string(u"3;ab\0cd", 7), true), u"ab", u""},
      {"no terminating unit", Utf16Le(u"2;abcd", false), u"ab", u"cd"},
      {"odd byte at the end", Utf16Le(u"1;ab", false) + "x", u"a", u"b"},
      {"empty", "", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureExtras extras = ParseExtrasBytes(c.bytes);
    EXPECT_EQ(extras.timeText, c.timeText);
    EXPECT_EQ(extras.comment, c.comment);
  }
}

TEST(SignatureReader, ParseSigningTime) {
  struct Case {
    const char* name;
    std::u16string text;
    int64_t time;  // -7 stands for "not written", -8 for "written"
    std::u16string label;
  };
  const Case cases[] = {
      {"local clock", u"03/15/2021/10/22/33/Time from this computer", 1615803753,
       u"Time from this computer"},
      {"label with slashes", u"03/15/2021/10/22/33/ntp/host/x", 1615803753, u"x"},
      {"no label", u"01/01/1970/00/00/00/", 0, u""},
      {"fields normalised", u"13/01/2020/00/00/00/pool", 1609459200, u"pool"},
      {"blanks before numbers", u" 3/ 15/2021/10/22/33/L", 1615803753, u"L"},
      {"five numbers", u"03/15/2021/10/22/", -7, u""},
      // Only written, not checked: what matters is that the lowest month and
      // year are taken without overflow.
      {"lowest month and year", u"-2147483648/1/-2147483648/0/0/0/L", -8, u"L"},
      {"letters", u"Time from this computer", -7, u""},
      {"empty", u"", -7, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string label = u"stale";
    int64_t time = -7;
    ParseSigningTime(c.text, &label, &time);
    if (c.time == -8) {
      EXPECT_NE(time, -7);
    } else {
      EXPECT_EQ(time, c.time);
    }
    EXPECT_EQ(label, c.label);
  }
}

TEST(SignatureReader, SigningTimeRoundTripsThroughTheTimeText) {
  for (int64_t time : {int64_t{0}, int64_t{1615803753}, int64_t{4102444799}, int64_t{-86400}}) {
    SCOPED_TRACE(time);
    std::u16string text;
    FormatSigningTime(time, u"Time from this computer (host)", &text);
    std::u16string label;
    int64_t back = 1;
    ParseSigningTime(text, &label, &back);
    EXPECT_EQ(back, time);
    EXPECT_EQ(label, u"Time from this computer (host)");
  }
}

TEST(SignatureReader, FileTimeToUnixSeconds) {
  EXPECT_EQ(FileTimeToUnixSeconds(116444736000000000ull), 0);
  EXPECT_EQ(FileTimeToUnixSeconds(116444736009999999ull), 0);  // truncates
  EXPECT_EQ(FileTimeToUnixSeconds(116444736000000000ull + 16158037530000000ull), 1615803753);
  EXPECT_EQ(FileTimeToUnixSeconds(0), -11644473600);
}

TEST(SignatureReader, FormatLocalTimestampUsesLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTimestamp(1615803753), "03/15/2021 10:22");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatLocalTimestamp(1615803753), "03/15/2021 05:22");
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SignatureReader, DamagedSignaturesDoNotLoad) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not DER", "not a signature"},
      {"truncated sequence", std::string("\x30\x82\x01\x00\x06\x09", 6)},
      {"a bare OCTET STRING", std::string("\x04\x02\x41\x42", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateContext context;
    EXPECT_FALSE(LoadSignature(&context, c.bytes));
    Certificate certificate;
    EXPECT_FALSE(OpenSignature(&certificate, c.bytes));
    EXPECT_TRUE(certificate.empty());
  }
}

}  // namespace
}  // namespace tmrk
