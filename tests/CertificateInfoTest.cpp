/*
 * Checks how a certificate's fields become a SignatureInfo: serial, display names, e-mail,
 * distinguished name and validity times, through GetSignatureInfo and ReadCertificateFields. It
 * also checks the fallback order and length cut of display names, and CertificateFingerprint
 * against the openssl command. The fixture's Handle wraps a Pki-issued certificate in a
 * Certificate context, so tests reach GetSignatureInfo without loading a file.
 */
#include <gtest/gtest.h>

#include "certs/Certificate.h"
#include "crypto/SignatureInfo.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::CertSpec;
using test::Issued;
using test::Pki;
using test::TempDir;

class CertificateInfoTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pki pki{dir};

  // The context holds only a shared certificate, with no key and no store, and that is enough for
  // GetSignatureInfo.
  Certificate Handle(const Issued& issued) {
    Certificate certificate;
    certificate.context = std::make_unique<CertificateContext>();
    certificate.context->certificate = ShareCertificate(issued.cert.get());
    return certificate;
  }
};

TEST_F(CertificateInfoTest, ReadsEveryField) {
  CertSpec spec;
  spec.commonName = "Alice Signer";
  spec.organization = "Example Org";
  spec.issuer = &pki.root();
  spec.serialHex = "c35a";  // high bit set: the DER INTEGER gains a leading zero byte
  spec.email = "alice@example.org";
  spec.notBefore = 1615803753;  // 2021-03-15 10:22:33 UTC
  spec.notAfter = 2524607999;   // 2049-12-31 23:59:59 UTC
  const Issued issued = pki.Issue(spec);

  SignatureInfo info;
  ASSERT_TRUE(GetSignatureInfo(Handle(issued), &info));
  // The serial keeps the leading zero of the DER INTEGER: c35a is read as 00c35a, which matches
  // what the Pki recorded.
  EXPECT_EQ(info.serialNumber, "00c35a");
  EXPECT_EQ(info.serialNumber, issued.serialHex);
  EXPECT_EQ(info.subjectName, "Alice Signer");
  EXPECT_EQ(info.issuerName, "Tmrk Test Root CA");
  EXPECT_EQ(info.subjectEmail, "alice@example.org");
  // Subject entries appear in their certificate order, joined by "; ".
  EXPECT_EQ(info.subjectDistinguishedName, "CN=Alice Signer; O=Example Org");
  EXPECT_EQ(info.validFrom, 1615803753);
  EXPECT_EQ(info.validTo, 2524607999);
  // A bare certificate has no countersignature, so the time is 0 and the text is empty.
  EXPECT_EQ(info.countersignatureTime, 0);
  EXPECT_EQ(info.countersignatureTimeText, "");
}

TEST_F(CertificateInfoTest, DisplayNameFallbacksAndCuts) {
  // 80 characters are more than the 63-unit limit, so the display name keeps only the first 63.
  const std::string eighty(80, 'n');
  // 62 ASCII characters and then one outside the BMP: two UTF-16 units do
  // not fit in 63, so the character goes whole.
  const std::string pairAtCut = std::string(62, 'a') + "\xF0\x9F\x98\x80" + "tail";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> subject;
    std::string display;
    std::string distinguished;
  };
  // The display name falls back from CN to OU, then O, then emailAddress. emailAddress is written
  // as E in the distinguished name, and values holding a comma or semicolon are quoted.
  const Case cases[] = {
      {"common name first", {{"O", "Org"}, {"CN", "Name"}}, "Name", "O=Org; CN=Name"},
      {"then unit", {{"O", "Org"}, {"OU", "Unit"}}, "Unit", "O=Org; OU=Unit"},
      {"then organization", {{"C", "DE"}, {"O", "Org"}}, "Org", "C=DE; O=Org"},
      {"then e-mail", {{"emailAddress", "a@b.c"}}, "a@b.c", "E=a@b.c"},
      {"nothing usable", {{"C", "DE"}}, "", "C=DE"},
      {"80 characters cut to 63", {{"CN", eighty}}, eighty.substr(0, 63), "CN=" + eighty},
      {"pair at the cut", {{"CN", pairAtCut}}, std::string(62, 'a'), "CN=" + pairAtCut},
      {"quoted value", {{"CN", "Doe, John"}, {"O", "A;B"}}, "Doe, John",
       "CN=\"Doe, John\"; O=\"A;B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : c.subject) {
      // Typed as UTF8String directly: no length table, so long names get through.
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>(value.c_str()),
                                           -1, -1, 0),
                1);
    }
    // The issuer name is set equal to the subject, so issuerName must give the same display name.
    ASSERT_EQ(X509_set_issuer_name(cert.get(), name), 1);
    ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0));
    ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60));
    SignatureInfo info;
    ASSERT_TRUE(ReadCertificateFields(cert.get(), &info));
    EXPECT_EQ(info.subjectName, c.display);
    EXPECT_EQ(info.issuerName, c.display);
    EXPECT_EQ(info.subjectDistinguishedName, c.distinguished);
    // Only the e-mail case puts emailAddress first; every other case expects an empty
    // subjectEmail.
    EXPECT_EQ(info.subjectEmail,
              c.subject.front().first == std::string("emailAddress") ? "a@b.c" : "");
  }
}

// openssl computes the same fingerprint, written with colons in upper case.
TEST_F(CertificateInfoTest, FingerprintIsTheSha256OfTheDer) {
  const Issued issued = pki.Leaf("Fingerprinted");
  std::string hex;
  ASSERT_TRUE(CertificateFingerprint(issued.cert.get(), &hex));
  const test::RunResult peer = test::RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in",
                                                 pki.WriteDer("f.cer", issued), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(peer.status, 0) << peer.err;
  std::string expected;
  // The command prints colon-separated upper-case hex after '='. Keeping only the hex digits, in
  // lower case, gives the plain form that CertificateFingerprint returns.
  for (char c : peer.out.substr(peer.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) expected.push_back(static_cast<char>(std::tolower(c)));
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(hex, expected);
  // A null certificate fails and leaves the output empty rather than stale.
  EXPECT_FALSE(CertificateFingerprint(nullptr, &hex));
  EXPECT_EQ(hex, "");
}

TEST_F(CertificateInfoTest, EmptyHandleFillsNothing) {
  SignatureInfo info;
  EXPECT_FALSE(GetSignatureInfo(Certificate(), &info));
  // A context that holds no certificate fails like a handle with no context at all, and nothing is
  // written into info.
  Certificate noCertificate;
  noCertificate.context = std::make_unique<CertificateContext>();
  EXPECT_FALSE(GetSignatureInfo(noCertificate, &info));
  EXPECT_EQ(info.serialNumber, "");
  EXPECT_EQ(info.validTo, 0);
}

}  // namespace
}  // namespace tmrk
