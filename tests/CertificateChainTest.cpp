/*
 * Checks the chain verdicts that CheckCertificateChain, CheckValidity and JudgeCertificateChain
 * give to certificates a test PKI issues on the fly, and the tables that turn OpenSSL verify
 * errors into status bits and trust results. Most tests are table-driven: for each case,
 * certificates are pushed onto a stack of extra (untrusted) certificates, the chain is judged, and
 * the status bitmask is compared with the expected one. The stack only borrows the certificates,
 * which the Issued values own, so it is emptied by popping before it is freed. A status of zero
 * always goes with a true return.
 */
#include "crypto/CertificateChain.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>

#include "certs/Certificate.h"
#include "crypto/Authenticode.h"
#include "crypto/AuthenticodeChain.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::CertSpec;
using test::Issued;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;

class CertificateChainTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so the Pki is built inside an existing directory
  // and env reads pki.env() from a finished Pki.
  Pki pki{dir};
  ScopedEnvironment env{pki.env()};
};

TEST_F(CertificateChainTest, StatusBitsForEachKindOfChain) {
  const Issued intermediate = pki.Intermediate("Test Intermediate");
  const Issued deepLeaf = pki.LeafUnder("Under Intermediate", intermediate);

  // This certificate is issued by the root and then used as an issuer. The expected verdict for
  // the leaf below it treats this certificate as no CA.
  CertSpec notCaSpec;
  notCaSpec.commonName = "Not A CA";
  notCaSpec.issuer = &pki.root();
  const Issued notCa = pki.Issue(notCaSpec);
  CertSpec underNotCa;
  underNotCa.commonName = "Under Not A CA";
  underNotCa.issuer = &notCa;
  const Issued badIssuerLeaf = pki.Issue(underNotCa);

  CertSpec futureSpec;
  futureSpec.commonName = "Not Yet Valid";
  futureSpec.issuer = &pki.root();
  // The offsets are in seconds from now, so the validity window runs from one day ahead to two
  // days ahead and the check happens before it opens.
  futureSpec.notBeforeOffset = 24 * 3600;
  futureSpec.notAfterOffset = 48 * 3600;
  const Issued future = pki.Issue(futureSpec);

  // Names the root as issuer but carries a signature by another key.
  Issued forged = pki.Leaf("Forged");
  // Re-signing with a pooled key that is not the root's keeps the issuer name. The chain still
  // builds, but the signature check fails.
  ASSERT_GT(X509_sign(forged.cert.get(), test::PooledKey(5).get(), EVP_sha256()), 0);

  const Issued leaf = pki.Leaf("Leaf");
  const Issued sha1 = pki.Sha1Leaf("Sha1 Leaf");
  const Issued codeSigning = pki.CodeSigningLeaf("Code Signing Leaf");
  const Issued expired = pki.ExpiredLeaf("Expired");
  const Issued selfSigned = pki.SelfSigned("Self Signed");

  struct Case {
    const char* name;
    const Issued* cert;
    std::vector<const Issued*> extra;
    // The expected status bitmask. Zero means the chain is trusted and the call returns true.
    uint32_t status;
  };
  // The sha1 and code-signing rows show that, under this check, neither a SHA-1 signature nor an
  // extended key usage leads to a finding.
  const Case cases[] = {
      {"trusted leaf", &leaf, {}, 0},
      {"sha1 leaf", &sha1, {}, 0},
      {"code-signing leaf", &codeSigning, {}, 0},
      {"root itself", &pki.root(), {}, 0},
      {"intermediate given as extra", &deepLeaf, {&intermediate}, 0},
      {"expired", &expired, {}, kChainNotTimeValid},
      {"not yet valid", &future, {}, kChainNotTimeValid},
      {"self-signed, not trusted", &selfSigned, {}, kChainUntrustedRoot},
      {"missing intermediate", &deepLeaf, {}, kChainPartialChain},
      {"signature by another key", &forged, {}, kChainNotSignatureValid},
      // Its key usage does not allow certificate signing either: that is
      // no named bit, but still a finding.
      {"issuer is no CA", &badIssuerLeaf, {&notCa},
       kChainInvalidBasicConstraints | kChainOtherError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stack for each case, so that an extra certificate from one case cannot help the next
    // one build its chain.
    X509StackPtr extra(sk_X509_new_null());
    for (const Issued* e : c.extra) ASSERT_GT(sk_X509_push(extra.get(), e->cert.get()), 0);
    // Preset to a value unlike any expected status, so the EXPECT_EQ below proves the call wrote
    // status, even on success.
    uint32_t status = 0xdeadbeef;
    EXPECT_EQ(CheckCertificateChain(c.cert->cert.get(), extra.get(), &status), c.status == 0);
    EXPECT_EQ(status, c.status);
    while (sk_X509_num(extra.get()) > 0) sk_X509_pop(extra.get());  // borrowed
  }
}

TEST_F(CertificateChainTest, TrustComesOnlyFromTheConfiguredRoots) {
  const Issued leaf = pki.Leaf("Leaf");
  uint32_t status = 0;
  {
    // An SSL_CERT_FILE that does not exist takes the Pki root out of the trust store, so even a
    // well-formed leaf gets a nonzero status.
    ScopedEnvironment elsewhere{{"SSL_CERT_FILE=" + dir.File("no-such-file.pem")}};
    EXPECT_FALSE(CheckCertificateChain(leaf.cert.get(), nullptr, &status));
    EXPECT_NE(status, 0u);
  }
  const Issued selfSigned = pki.SelfSigned("Now Trusted");
  // Once it is added to the configured roots, the self-signed certificate verifies on its own.
  pki.Trust({&selfSigned});
  EXPECT_TRUE(CheckCertificateChain(selfSigned.cert.get(), nullptr, &status));
  EXPECT_EQ(status, 0u);
}

TEST_F(CertificateChainTest, CheckValidityUsesTheCertificatesThatCameWithIt) {
  const Issued intermediate = pki.Intermediate("Pfx Intermediate");
  const Issued leaf = pki.LeafUnder("Pfx Leaf", intermediate);

  test::PfxSpec withChain;
  withChain.certificates = {&leaf, &intermediate};
  withChain.keyed = &leaf;
  Certificate certificate;
  const std::string password = "secret";
  // The PFX carries the leaf, its key and the intermediate. CheckValidity uses the intermediate as
  // an extra, so the chain reaches the root.
  ASSERT_TRUE(LoadFromFile(&certificate, pki.WritePfx("chain.pfx", withChain), &password));
  uint32_t status = 1;
  EXPECT_TRUE(CheckValidity(certificate, &status));
  EXPECT_EQ(status, 0u);

  // Without the PFX's own certificates the intermediate is missing.
  const Certificate copy(certificate);
  // A copy does not carry the certStore, which is where the intermediate was.
  EXPECT_FALSE(CheckValidity(copy, &status));
  EXPECT_EQ(status, kChainPartialChain);

  const Certificate empty;
  // An empty Certificate fails before any judgement is made and leaves status untouched, as the
  // preset 0x1234 shows.
  status = 0x1234;
  EXPECT_FALSE(CheckValidity(empty, &status));
  EXPECT_EQ(status, 0x1234u);
}

// The roots as a system lays them out: a bundle file and a hashed directory.
// Wherever the root lies, each certificate gets the verdict that a store of
// both would give; that store is what a bundle named by the user gives.
TEST_F(CertificateChainTest, VerdictsDoNotDependOnWhereTheRootLies) {
  const Issued leaf = pki.Leaf("Leaf");
  const Issued expired = pki.ExpiredLeaf("Expired");
  const Issued selfSigned = pki.SelfSigned("Self Signed");
  const Issued intermediate = pki.Intermediate("Intermediate");
  const Issued deepLeaf = pki.LeafUnder("Under Intermediate", intermediate);
  const Issued otherRoot = pki.SelfSigned("Some Other Root");

  // Both directories hold a second root in hashed form, but only both also holds the Pki root, so
  // rootless alone cannot anchor any chain.
  const std::string both = dir.File("both");
  const std::string rootless = dir.File("rootless");
  ASSERT_EQ(mkdir(both.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(rootless.c_str(), 0700), 0);
  for (const std::string& d : {both, rootless}) pki.AddHashed(d, otherRoot);
  pki.AddHashed(both, pki.root());
  const std::string withRoot = pki.WritePemBundle("with-root.pem", {&otherRoot, &pki.root()});
  const std::string withoutRoot = pki.WritePemBundle("without-root.pem", {&otherRoot});

  struct Layout {
    const char* name;
    TrustLocations roots;
    bool trusted;  // whether the root is anywhere
  };
  // The third TrustLocations field marks the bundle as named by the user. The no-bundle-file row
  // expects a missing bundle to change no verdict while the directory holds the root.
  const Layout layouts[] = {
      {"directory and bundle", {both, withRoot, false}, true},
      {"directory only", {both, withoutRoot, false}, true},
      {"bundle only", {rootless, withRoot, false}, true},
      {"no bundle file", {both, dir.File("no-such.pem"), false}, true},
      {"bundle named, root only there", {rootless, withRoot, true}, true},
      {"bundle named, root only in the directory", {both, withoutRoot, true}, true},
      {"root nowhere", {rootless, withoutRoot, false}, false},
  };
  struct Subject {
    const char* name;
    const Issued* cert;
    const Issued* extra;
    uint32_t status;  // with the root trusted
  };
  const Subject subjects[] = {
      {"leaf", &leaf, nullptr, 0},
      {"root itself", &pki.root(), nullptr, 0},
      {"intermediate given as extra", &deepLeaf, &intermediate, 0},
      {"expired", &expired, nullptr, kChainNotTimeValid},
      {"self-signed, not trusted", &selfSigned, nullptr, kChainUntrustedRoot},
      {"missing intermediate", &deepLeaf, nullptr, kChainPartialChain},
  };
  for (const Subject& subject : subjects) {
    SCOPED_TRACE(subject.name);
    X509StackPtr extra(sk_X509_new_null());
    if (subject.extra != nullptr) {
      ASSERT_GT(sk_X509_push(extra.get(), subject.extra->cert.get()), 0);
    }
    // The reference judgement uses a named bundle and a directory that both hold the root. Every
    // layout that has the root somewhere must match it in status and first error.
    ChainJudgement reference;
    (void)JudgeCertificateChain(subject.cert->cert.get(), extra.get(), ChainPolicy(),
                                {both, withRoot, true}, &reference);
    EXPECT_EQ(reference.status, subject.status);
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.name);
      ChainJudgement judgement;
      const bool trusted = JudgeCertificateChain(subject.cert->cert.get(), extra.get(),
                                                 ChainPolicy(), layout.roots, &judgement);
      // A chain is built even when no root is found, so built is expected in every layout.
      EXPECT_TRUE(judgement.built);
      if (layout.trusted) {
        EXPECT_EQ(judgement.status, reference.status);
        EXPECT_EQ(judgement.firstError, reference.firstError);
        EXPECT_EQ(trusted, reference.status == 0);
      } else {
        EXPECT_FALSE(trusted);
        EXPECT_NE(judgement.status, 0u);
      }
    }
    while (sk_X509_num(extra.get()) > 0) sk_X509_pop(extra.get());  // borrowed
  }
}

// The time and usage a caller asks for are those the chain is judged by.
TEST_F(CertificateChainTest, JudgedAtTheGivenTimeForTheGivenUsage) {
  const Issued codeSigning = pki.CodeSigningLeaf("Code Signing");
  const Issued plain = pki.Leaf("Plain");
  CertSpec serverSpec;
  serverSpec.commonName = "Server Only";
  serverSpec.issuer = &pki.root();
  const Issued server = pki.Issue(serverSpec);
  // Adding a serverAuth extended key usage after issuing breaks the old signature, hence the
  // re-signing with the root's key below.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "serverAuth");
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(X509_add_ext(server.cert.get(), ext, -1), 1);
  X509_EXTENSION_free(ext);
  ASSERT_GT(X509_sign(server.cert.get(), pki.root().key.get(), EVP_sha256()), 0);
  // Expired a minute ago, after the root was made an hour ago.
  CertSpec expiredSpec;
  expiredSpec.commonName = "Just Expired";
  expiredSpec.issuer = &pki.root();
  // The window runs from 30 minutes ago to one minute ago.
  expiredSpec.notBeforeOffset = -1800;
  expiredSpec.notAfterOffset = -60;
  const Issued expired = pki.Issue(expiredSpec);
  // Ten minutes ago lies inside that window, so codeSigningThen accepts the expired certificate.
  const int64_t whileValid = static_cast<int64_t>(time(nullptr)) - 600;

  ChainPolicy codeSigningNow;
  codeSigningNow.requiredExtendedUsage = XKU_CODE_SIGN;
  ChainPolicy codeSigningThen = codeSigningNow;
  codeSigningThen.atTime = whileValid;
  ChainPolicy beforeTheRoot;
  // Time zero is before the root's validity begins, so even a plain leaf fails on time.
  beforeTheRoot.atTime = 0;
  struct Case {
    const char* name;
    const Issued* cert;
    const ChainPolicy& policy;
    uint32_t status;
  };
  const Case cases[] = {
      {"code signing asked, code signing given", &codeSigning, codeSigningNow, 0},
      {"no extended usage restricts nothing", &plain, codeSigningNow, 0},
      {"server usage only", &server, codeSigningNow, kChainNotValidForUsage},
      {"server usage, none asked", &server, ChainPolicy(), 0},
      {"expired now", &expired, codeSigningNow, kChainNotTimeValid},
      {"valid at the given time", &expired, codeSigningThen, 0},
      {"before anything was valid", &plain, beforeTheRoot, kChainNotTimeValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainJudgement judgement;
    EXPECT_EQ(JudgeCertificateChain(c.cert->cert.get(), nullptr, c.policy, DefaultTrustLocations(),
                                    &judgement),
              c.status == 0);
    EXPECT_EQ(judgement.status, c.status);
  }
}

// Each verify error maps to at most one bit. Errors with no named bit, such as revocation or a
// wrong purpose, map to kChainOtherError, and X509_V_OK maps to no bit.
TEST(CertificateChain, StatusBitTable) {
  struct Case {
    int error;
    uint32_t bit;
  };
  const Case cases[] = {
      {X509_V_OK, 0},
      {X509_V_ERR_CERT_HAS_EXPIRED, kChainNotTimeValid},
      {X509_V_ERR_CERT_NOT_YET_VALID, kChainNotTimeValid},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, kChainNotSignatureValid},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kChainUntrustedRoot},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kChainUntrustedRoot},
      {X509_V_ERR_CERT_UNTRUSTED, kChainUntrustedRoot},
      {X509_V_ERR_INVALID_CA, kChainInvalidBasicConstraints},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, kChainInvalidBasicConstraints},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, kChainPartialChain},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kChainPartialChain},
      {X509_V_ERR_CERT_REVOKED, kChainOtherError},
      {X509_V_ERR_INVALID_PURPOSE, kChainOtherError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ChainStatusBit(c.error), c.bit);
  }
}

// Text-file signers and Authenticode signers are judged by one table: a
// verify error means the same to both, down to the trust result code.
TEST(CertificateChain, EachVerifyErrorMeansTheSameToBothCallers) {
  struct Case {
    int error;
    uint32_t bit;
    uint32_t trustResult;
  };
  const Case cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, kChainNotTimeValid, kTrustExpired},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, kChainNotSignatureValid, kTrustCertSignature},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kChainUntrustedRoot, kTrustUntrustedRoot},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, kChainInvalidBasicConstraints, kTrustBasicConstraints},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kChainPartialChain, kTrustChaining},
      // A lone certificate whose issuer is nowhere is a partial chain for
      // both, not an unnamed fault for one of them.
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kChainPartialChain, kTrustChaining},
      {X509_V_ERR_CERT_REVOKED, kChainOtherError, kTrustFail},
  };
  for (const Case& c : cases) {
    // The trace shows OpenSSL's text for the error rather than its number.
    SCOPED_TRACE(X509_verify_cert_error_string(c.error));
    EXPECT_EQ(ChainStatusBit(c.error), c.bit);
    // The bit is mapped on to a trust result, so the text-file path and the Authenticode path
    // reach the same code for each error.
    EXPECT_EQ(TrustResultOfChainStatus(ChainStatusBit(c.error)), c.trustResult);
  }
  // Several faults: the one the platform reports first.
  EXPECT_EQ(TrustResultOfChainStatus(kChainPartialChain | kChainOtherError), kTrustChaining);
  // With both bits set, the untrusted-root result is the one chosen over the time fault.
  EXPECT_EQ(TrustResultOfChainStatus(kChainNotTimeValid | kChainUntrustedRoot),
            kTrustUntrustedRoot);
  // A usage fault has its own trust code, not the generic failure.
  EXPECT_EQ(TrustResultOfChainStatus(kChainNotValidForUsage), kTrustWrongUsage);
}

}  // namespace
}  // namespace tmrk
