#include "crypto/ExecutableSignature.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "crypto/Authenticode.h"
#include "crypto/AuthenticodeHash.h"
#include "crypto/OpenSsl.h"
#include "tests/PeTestImages.h"
#include "tests/TestPki.h"
#include "tests/TestSupport.h"

namespace tmrk {
namespace {

using State = ExecutableSignatureState;
using test::GetLe32;
using test::Pe32PlusLayout;
using test::PeFixture;
using test::PutLe16;
using test::PutLe32;
using test::ReadFile;
using test::RunProgram;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Trusted roots for one test: the fixture CA, or nothing at all.
class TrustScope {
 public:
  explicit TrustScope(bool trustFixtureCa)
      : file_("SSL_CERT_FILE", trustFixtureCa ? PeFixture("ca.pem") : dir_.File("none.pem")),
        directory_("SSL_CERT_DIR", dir_.path()) {}
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv file_;
  ScopedEnv directory_;
};

struct FixtureCase {
  const char* file;
  State state;         // with the fixture CA trusted
  uint32_t code;       // the trust verdict's code
  const char* peer;    // what osslsigncode verify says about it
};

const FixtureCase kFixtures[] = {
    {"plugin64-signed.dll", State::Valid, kTrustSuccess, "Signature verification: ok"},
    {"plugin32-signed.dll", State::Valid, kTrustSuccess, "Signature verification: ok"},
    {"tool64-signed.exe", State::Valid, kTrustSuccess, "Signature verification: ok"},
    {"plugin64-expired-ts.dll", State::Valid, kTrustSuccess, "Timestamp Server Signature verification: ok"},
    {"plugin64-selfsigned.dll", State::UntrustedRoot, kTrustUntrustedRoot, "self-signed certificate"},
    {"plugin64-tampered.dll", State::Invalid, kTrustBadDigest, "MISMATCH"},
    {"plugin64-garbage.dll", State::Invalid, kAsn1BadTag, "Type=PKCS7"},
    {"plugin64-expired.dll", State::NotSigned, kTrustExpired, "certificate has expired"},
    {"plugin64-unknown-issuer.dll", State::NotSigned, kTrustChaining, "unable to get local issuer certificate"},
    {"plugin64.dll", State::NotSigned, kTrustNoSignature, "No signature found"},
    {"plugin32.dll", State::NotSigned, kTrustNoSignature, "No signature found"},
    {"tool64.exe", State::NotSigned, kTrustNoSignature, "No signature found"},
    {"ca.pem", State::NotSigned, kTrustSubjectFormUnknown, nullptr},  // not an image
    {"missing.dll", State::NotSigned, kFileNotFound, nullptr},
};

TEST(ExecutableSignature, StatesOfTheFixtures) {
  TrustScope trust(true);
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    const TrustVerdict verdict = VerifyAuthenticode(PeFixture(c.file));
    EXPECT_EQ(TrustVerdictCode(verdict), c.code);
    EXPECT_EQ(CheckExecutableSignature(PeFixture(c.file)), c.state);
  }
}

bool HaveOsslsigncode() { return access("/usr/bin/osslsigncode", X_OK) == 0; }

test::RunResult PeerVerify(const std::string& path) {
  return RunProgram({"/usr/bin/osslsigncode", "verify", "-CAfile", PeFixture("ca.pem"), "-TSA-CAfile",
                     PeFixture("ca.pem"), "-in", path});
}

// The stages behind each state: an expired or unknown signer's image is
// NotSigned, yet its signature is there and intact; a damaged one is there
// and names its signer although it is not intact.
TEST(ExecutableSignature, DetailsOfTheFixtures) {
  TrustScope trust(true);
  const struct {
    const char* file;
    bool present;
    bool intact;
    const char* signer;  // common name; null: none found
  } cases[] = {
      {"plugin64-signed.dll", true, true, "Fixture Code Signer"},
      {"plugin32-signed.dll", true, true, "Fixture Code Signer"},
      {"plugin64-selfsigned.dll", true, true, "Fixture Self-Signed Signer"},
      {"plugin64-expired.dll", true, true, "Fixture Expired Signer"},
      {"plugin64-unknown-issuer.dll", true, true, "Fixture Signer Of Unknown CA"},
      {"plugin64-tampered.dll", true, false, "Fixture Code Signer"},
      {"plugin64-garbage.dll", true, false, nullptr},
      {"plugin64.dll", false, false, nullptr},
      {"ca.pem", false, false, nullptr},
      {"missing.dll", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ExecutableSignatureDetails details;
    details.intact = !c.intact;  // stale values must not survive
    const State state = CheckExecutableSignature(PeFixture(c.file), &details);
    EXPECT_EQ(state, CheckExecutableSignature(PeFixture(c.file)));
    EXPECT_EQ(details.signaturePresent, c.present);
    EXPECT_EQ(details.intact, c.intact);
    if (c.signer == nullptr) {
      EXPECT_EQ(details.signer, nullptr);
      continue;
    }
    ASSERT_NE(details.signer, nullptr);
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(details.signer.get()), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, c.signer);
  }
}

// The peer accepts exactly the images we call valid, and names the same
// fault for the others.
TEST(ExecutableSignature, AgreesWithOsslsigncodeOnEveryFixture) {
  if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  TrustScope trust(true);
  for (const FixtureCase& c : kFixtures) {
    if (c.peer == nullptr) continue;
    SCOPED_TRACE(c.file);
    const test::RunResult peer = PeerVerify(PeFixture(c.file));
    EXPECT_EQ(peer.status == 0, c.state == State::Valid) << peer.out << peer.err;
    EXPECT_NE((peer.out + peer.err).find(c.peer), std::string::npos) << peer.out << peer.err;
    EXPECT_EQ(CheckExecutableSignature(PeFixture(c.file)), c.state);
  }
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char b : bytes) {
    hex.push_back(kDigits[static_cast<unsigned char>(b) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(b) & 15]);
  }
  return hex;
}

std::string PeerDigest(const std::string& output, const std::string& label) {
  const size_t at = output.find(label);
  if (at == std::string::npos) return {};
  const size_t start = output.find_first_not_of(' ', at + label.size());
  return output.substr(start, output.find_first_of(" \n", start) - start);
}

std::string RawImageHash(const std::string& path, const EVP_MD* md) {
  PeFile file;
  PeHeaders headers;
  CertificateTable table;
  std::string digest;
  if (!file.Open(path) || !ReadPeHeaders(file, &headers) || !ReadCertificateTable(file, headers, &table) ||
      !ComputeImageHash(file, headers, table, md, &digest)) {
    return {};
  }
  return digest;
}

std::string ImageHash(const std::string& path) {
  const std::string digest = RawImageHash(path, EVP_sha256());
  return digest.empty() ? "(no hash)" : Hex(digest);
}

// The hash of a signed image is the peer's, and the hash of an unsigned
// image is the digest its signature later carries; an image whose length
// is no multiple of 8 is hashed as if padded with zeros, as the signer pads it.
TEST(ExecutableSignature, ImageHashEqualsThePeersDigest) {
  if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  const struct {
    const char* unsignedImage;
    const char* signedImage;
  } pairs[] = {{"plugin64.dll", "plugin64-signed.dll"},
               {"plugin32.dll", "plugin32-signed.dll"},
               {"tool64.exe", "tool64-signed.exe"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.signedImage);
    const test::RunResult peer = PeerVerify(PeFixture(p.signedImage));
    const std::string signedDigest = PeerDigest(peer.out, "Current message digest    :");
    ASSERT_EQ(signedDigest.size(), 64u) << peer.out;
    EXPECT_EQ(PeerDigest(peer.out, "Calculated message digest :"), signedDigest);
    EXPECT_EQ(ImageHash(PeFixture(p.signedImage)), signedDigest);
    EXPECT_EQ(ImageHash(PeFixture(p.unsignedImage)), signedDigest);
  }

  TempDir dir;
  WriteFile(dir.File("odd.dll"), ReadFile(PeFixture("plugin64.dll")) + "odd");
  const test::RunResult sign =
      RunProgram({"/usr/bin/osslsigncode", "sign", "-certs", PeFixture("leaf.pem"), "-key", PeFixture("leaf.key"),
                  "-h", "sha256", "-in", dir.File("odd.dll"), "-out", dir.File("odd-signed.dll")});
  ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
  const test::RunResult peer = PeerVerify(dir.File("odd-signed.dll"));
  EXPECT_EQ(ImageHash(dir.File("odd.dll")), PeerDigest(peer.out, "Current message digest    :"));
  TrustScope trust(true);
  EXPECT_EQ(CheckExecutableSignature(dir.File("odd-signed.dll")), State::Valid);
}

TEST(ExecutableSignature, WithoutTheFixtureCaNothingIsValid) {
  TrustScope trust(false);
  const struct {
    const char* file;
    State state;
  } cases[] = {
      {"plugin64-signed.dll", State::NotSigned},  // the issuer is unknown now
      {"plugin64-expired-ts.dll", State::NotSigned},
      {"plugin64-selfsigned.dll", State::UntrustedRoot},
      {"plugin64-tampered.dll", State::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(CheckExecutableSignature(PeFixture(c.file)), c.state);
  }
}

// The system's table from the trust service's answer to a state.
TEST(ExecutableSignature, TrustResultsMapToStates) {
  const struct {
    TrustVerdict verdict;
    State state;
  } cases[] = {
      {{kTrustSuccess, 0}, State::Valid},
      {{kTrustNoSignature, kTrustNoSignature}, State::NotSigned},
      {{kTrustNoSignature, kTrustSubjectFormUnknown}, State::NotSigned},
      {{kTrustNoSignature, kTrustProviderUnknown}, State::NotSigned},
      {{kTrustNoSignature, kAsn1BadTag}, State::Invalid},
      {{kTrustNoSignature, 0}, State::Invalid},
      {{kTrustBadDigest, 0}, State::Invalid},
      {{kTrustUntrustedRoot, 0}, State::UntrustedRoot},
      {{kTrustExplicitDistrust, 0}, State::UntrustedRoot},
      {{kTrustSubjectNotTrusted, 0}, State::UntrustedRoot},
      {{kTrustSecuritySettings, 0}, State::UntrustedRoot},
      {{kTrustExpired, 0}, State::NotSigned},
      {{kTrustChaining, 0}, State::NotSigned},
      {{kTrustSubjectFormUnknown, 0}, State::NotSigned},
      {{kFileNotFound, 0}, State::NotSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.verdict.result << "/" << c.verdict.lastError);
    EXPECT_EQ(StateFromTrustVerdict(c.verdict), c.state);
  }
}

// The DER of the SHA-256 object identifier.
constexpr char kSha256Oid[] = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01";

// Damaged copies of the valid signed PE32+ library.
TEST(ExecutableSignature, DamagedHeadersAndTablesEndInAState) {
  TrustScope trust(true);
  const std::string image = ReadFile(PeFixture("plugin64-signed.dll"));
  const Pe32PlusLayout at(image);
  const uint32_t tableOffset = GetLe32(image, at.certificateEntry);
  const uint32_t tableSize = GetLe32(image, at.certificateEntry + 4);
  const struct {
    const char* name;
    std::function<void(std::string*)> damage;
    State state;
  } cases[] = {
      {"checksum changed", [&](std::string* b) { PutLe32(b, at.checkSum, 0x12345678); }, State::Valid},
      {"e_lfanew negative", [](std::string* b) { PutLe32(b, 60, 0xFFFFFFF0u); }, State::NotSigned},
      {"65535 sections", [&](std::string* b) { PutLe16(b, at.numberOfSections, 0xFFFF); }, State::NotSigned},
      {"optional header past the end", [&](std::string* b) { PutLe16(b, at.sizeOfOptionalHeader, 0xFFFF); },
       State::NotSigned},
      {"no certificate directory", [&](std::string* b) { PutLe32(b, at.numberOfRvaAndSizes, 4); },
       State::NotSigned},
      {"directory count changed", [&](std::string* b) { PutLe32(b, at.numberOfRvaAndSizes, 0xFFFFFFFF); },
       State::Invalid},
      {"table size past the end", [&](std::string* b) { PutLe32(b, at.certificateEntry + 4, tableSize + 8); },
       State::Invalid},
      {"table offset past the end",
       [&](std::string* b) { PutLe32(b, at.certificateEntry, static_cast<uint32_t>(b->size())); },
       State::Invalid},
      {"table over the headers", [&](std::string* b) { PutLe32(b, at.certificateEntry, 0x40); }, State::Invalid},
      {"entry length 0", [&](std::string* b) { PutLe32(b, tableOffset, 0); }, State::Invalid},
      {"entry length huge", [&](std::string* b) { PutLe32(b, tableOffset, 0xFFFFFFFF); }, State::Invalid},
      {"entry revision 1", [&](std::string* b) { PutLe16(b, tableOffset + 4, 0x0100); }, State::Invalid},
      {"entry type X.509", [&](std::string* b) { PutLe16(b, tableOffset + 6, 0x0001); }, State::Invalid},
      {"entry cut inside the signature", [&](std::string* b) { PutLe32(b, tableOffset, 200); }, State::Invalid},
      {"unknown digest algorithm listed",  // the signed data's list, outside what is signed
       [&](std::string* b) { (*b)[b->find(kSha256Oid, tableOffset) + sizeof kSha256Oid - 2] ^= 0x01; },
       State::Invalid},
      {"data after the table", [](std::string* b) { b->append("appended"); }, State::Invalid},
      {"table dropped", [&](std::string* b) { b->resize(tableOffset); }, State::Invalid},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = image;
    c.damage(&bytes);
    WriteFile(dir.File("image.dll"), bytes);
    EXPECT_EQ(CheckExecutableSignature(dir.File("image.dll")), c.state);
  }
}

// Every cut of a signed image ends in a state, never in Valid.
TEST(ExecutableSignature, TruncatedImagesAreNeverValid) {
  TrustScope trust(true);
  const std::string image = ReadFile(PeFixture("plugin64-signed.dll"));
  TempDir dir;
  for (size_t length = 0; length < image.size(); ++length) {
    WriteFile(dir.File("cut.dll"), image.substr(0, length));
    const State state = CheckExecutableSignature(dir.File("cut.dll"));
    ASSERT_NE(state, State::Valid) << length;
  }
}

// A changed byte anywhere in the hashed range is caught; only the checksum
// is outside it.
TEST(ExecutableSignature, EveryHashedByteIsCovered) {
  TrustScope trust(true);
  const std::string image = ReadFile(PeFixture("plugin64-signed.dll"));
  const Pe32PlusLayout at(image);
  const uint32_t tableOffset = GetLe32(image, at.certificateEntry);
  TempDir dir;
  for (size_t offset = 0; offset < tableOffset; ++offset) {
    std::string bytes = image;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    WriteFile(dir.File("flip.dll"), bytes);
    const State state = CheckExecutableSignature(dir.File("flip.dll"));
    const bool inCheckSum = offset >= at.checkSum && offset < at.checkSum + 4;
    ASSERT_EQ(state == State::Valid, inCheckSum) << offset;
  }
}

X509Ptr LoadCertificate(const std::string& path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr LoadKey(const std::string& path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  return EvpPkeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A copy of a signed PE32+ image whose certificate table holds `signature`
// instead.
std::string WithSignature(const std::string& image, PKCS7* signature) {
  const Pe32PlusLayout at(image);
  const uint32_t tableOffset = GetLe32(image, at.certificateEntry);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(signature, &der);
  if (length <= 0) return {};
  std::string entry(8, '\0');
  PutLe32(&entry, 0, static_cast<uint32_t>(8 + length));
  PutLe16(&entry, 4, kWinCertRevision2);
  PutLe16(&entry, 6, kWinCertTypePkcsSignedData);
  entry.append(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  entry.resize((entry.size() + 7) & ~size_t{7}, '\0');
  std::string result = image.substr(0, tableOffset) + entry;
  PutLe32(&result, at.certificateEntry + 4, static_cast<uint32_t>(entry.size()));
  return result;
}

// The signature in a signed PE32+ image.
Pkcs7Ptr SignatureOf(const std::string& image) {
  const Pe32PlusLayout at(image);
  const uint32_t tableOffset = GetLe32(image, at.certificateEntry);
  const uint32_t entryLength = GetLe32(image, tableOffset);
  const auto* p = reinterpret_cast<const unsigned char*>(image.data()) + tableOffset + 8;
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, entryLength - 8));
}

// How Resign signs a signed image afresh.
struct Recipe {
  const EVP_MD* imageMd = EVP_sha256();   // digests the image inside the indirect data
  const EVP_MD* signerMd = EVP_sha256();  // the signer's digest algorithm
  int contentType = NID_undef;            // the authenticated content type; undef: the indirect data's
  X509* signer = nullptr;                 // null: the fixture leaf
  EVP_PKEY* key = nullptr;
  std::vector<X509*> carried;             // further certificates in the signature
};

Recipe Digests(const EVP_MD* imageMd, const EVP_MD* signerMd, int contentType = NID_undef) {
  Recipe recipe;
  recipe.imageMd = imageMd;
  recipe.signerMd = signerMd;
  recipe.contentType = contentType;
  return recipe;
}

// A copy of the signed PE32+ image at path with a new signature over a new
// SpcIndirectDataContent, made the way a signer makes it.
std::string Resign(const std::string& path, const Recipe& recipe) {
  const std::string image = ReadFile(path);
  Pkcs7Ptr old = SignatureOf(image);
  if (!old) return {};
  // Keep the old indirect data's first element; digest the image anew.
  const ASN1_STRING* spc = old->d.sign->contents->d.other->value.sequence;
  const unsigned char* p = spc->data;
  const unsigned char* end = spc->data + spc->length;
  long length = 0;
  int tag = 0;
  int cls = 0;
  ASN1_get_object(&p, &length, &tag, &cls, end - p);
  const unsigned char* dataElement = p;
  ASN1_get_object(&p, &length, &tag, &cls, end - p);
  std::string contents(reinterpret_cast<const char*>(dataElement), static_cast<size_t>(p + length - dataElement));
  X509SigPtr digestInfo(X509_SIG_new());
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_getm(digestInfo.get(), &algorithm, &digest);
  const std::string hash = RawImageHash(path, recipe.imageMd);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(recipe.imageMd)), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>(hash.data()), static_cast<int>(hash.size()));
  unsigned char* der = nullptr;
  const int derLength = i2d_X509_SIG(digestInfo.get(), &der);
  contents.append(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  std::string sequence(
      static_cast<size_t>(ASN1_object_size(1, static_cast<int>(contents.size()), V_ASN1_SEQUENCE)) - contents.size(),
      '\0');
  auto* q = reinterpret_cast<unsigned char*>(sequence.data());
  ASN1_put_object(&q, 1, static_cast<int>(contents.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  sequence += contents;

  X509Ptr leaf = LoadCertificate(PeFixture("leaf.pem"));
  EvpPkeyPtr leafKey = LoadKey(PeFixture("leaf.key"));
  Pkcs7Ptr signature(
      PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY | PKCS7_DETACHED));
  PKCS7_SIGNER_INFO* signer = PKCS7_sign_add_signer(signature.get(), recipe.signer ? recipe.signer : leaf.get(),
                                                    recipe.key ? recipe.key : leafKey.get(), recipe.signerMd,
                                                    PKCS7_NOSMIMECAP);
  if (signer == nullptr) return {};
  PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                             recipe.contentType != NID_undef ? OBJ_nid2obj(recipe.contentType)
                                                             : OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1));
  for (X509* cert : recipe.carried) PKCS7_add_certificate(signature.get(), cert);
  BioPtr data(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
  if (PKCS7_final(signature.get(), data.get(), PKCS7_BINARY | PKCS7_DETACHED) != 1) return {};

  PKCS7* content = PKCS7_new();
  content->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  content->d.other = ASN1_TYPE_new();
  ASN1_STRING* value = ASN1_STRING_new();
  ASN1_STRING_set(value, sequence.data(), static_cast<int>(sequence.size()));
  ASN1_TYPE_set(content->d.other, V_ASN1_SEQUENCE, value);
  PKCS7_set_content(signature.get(), content);
  return WithSignature(image, signature.get());
}

// The image digest is taken with the algorithm the indirect data names, and
// that must be the signer's own digest algorithm; the authenticated content
// type must name the indirect data.
TEST(ExecutableSignature, DigestAlgorithmsAndContentTypeOfTheSignature) {
  TrustScope trust(true);
  const struct {
    const char* name;
    Recipe recipe;
    uint32_t code;
  } cases[] = {
      {"SHA-256 throughout", {}, kTrustSuccess},
      {"SHA-1 throughout", Digests(EVP_sha1(), EVP_sha1()), kTrustSuccess},
      {"SHA-512 throughout", Digests(EVP_sha512(), EVP_sha512()), kTrustSuccess},
      {"SHA-1 image digest, SHA-256 signer", Digests(EVP_sha1(), EVP_sha256()), kBadAlgorithm},
      {"SHA-256 image digest, SHA-1 signer", Digests(EVP_sha256(), EVP_sha1()), kBadAlgorithm},
      {"MD5 image digest", Digests(EVP_md5(), EVP_md5()), kBadAlgorithm},
      {"content type data", Digests(EVP_sha256(), EVP_sha256(), NID_pkcs7_data), kTrustBadDigest},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Resign(PeFixture("plugin64-signed.dll"), c.recipe);
    ASSERT_FALSE(image.empty());
    WriteFile(dir.File("resigned.dll"), image);
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(dir.File("resigned.dll"))), c.code);
  }
}

// Gives an issued certificate an extended key usage (null: none) and has
// its issuer sign it again.
void SetUsage(test::Issued* cert, const test::Issued& issuer, const char* usage) {
  if (usage == nullptr) return;
  X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, usage));
  ASSERT_TRUE(extension);
  ASSERT_EQ(X509_add_ext(cert->cert.get(), extension.get(), -1), 1);
  ASSERT_GT(X509_sign(cert->cert.get(), issuer.key.get(), EVP_sha256()), 0);
}

// A certificate authority that names extended key usages passes on only
// those: code signing must be among them on every certificate of the chain.
TEST(ExecutableSignature, EveryCertificateOfTheChainMustAllowCodeSigning) {
  TempDir dir;
  test::Pki pki(dir);
  test::ScopedEnvironment environment(pki.env());
  const struct {
    const char* name;
    const char* caUsage;
    const char* signerUsage;
    uint32_t code;
  } cases[] = {
      {"no usage named", nullptr, nullptr, kTrustSuccess},
      {"code signing throughout", "codeSigning", "codeSigning", kTrustSuccess},
      {"authority for any usage", "anyExtendedKeyUsage", "codeSigning", kTrustSuccess},
      {"authority for servers and code", "serverAuth,codeSigning", "codeSigning", kTrustSuccess},
      {"authority for servers only", "serverAuth", "codeSigning", kTrustWrongUsage},
      {"signer for servers only", nullptr, "serverAuth", kTrustWrongUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CertSpec caSpec;
    caSpec.commonName = "Intermediate CA";
    caSpec.issuer = &pki.root();
    caSpec.ca = true;
    test::Issued ca = pki.Issue(caSpec);
    SetUsage(&ca, pki.root(), c.caUsage);
    test::CertSpec signerSpec;
    signerSpec.commonName = "Signer";
    signerSpec.issuer = &ca;
    test::Issued signer = pki.Issue(signerSpec);
    SetUsage(&signer, ca, c.signerUsage);

    Recipe recipe;
    recipe.signer = signer.cert.get();
    recipe.key = signer.key.get();
    recipe.carried = {ca.cert.get()};
    const std::string image = Resign(PeFixture("plugin64-signed.dll"), recipe);
    ASSERT_FALSE(image.empty());
    WriteFile(dir.File("chained.dll"), image);
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(dir.File("chained.dll"))), c.code);
  }
}

// A copy of a signed image whose signer carries a PKCS #9 countersignature
// made by the authority `by` at `when` with digest md over `stamped` (empty:
// the signer's own signature value, as a real timestamp does).
std::string Countersign(const std::string& image, X509* authority, EVP_PKEY* key, int64_t when,
                        const std::string& stamped = {}, const EVP_MD* md = EVP_sha256()) {
  Pkcs7Ptr outer = SignatureOf(image);
  if (!outer || authority == nullptr || key == nullptr) return {};
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(outer.get()), 0);

  Pkcs7Ptr stamp(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY | PKCS7_DETACHED));
  PKCS7_SIGNER_INFO* counter = PKCS7_sign_add_signer(stamp.get(), authority, key, md, PKCS7_NOSMIMECAP);
  if (counter == nullptr) return {};
  PKCS7_add_signed_attribute(counter, NID_pkcs9_signingTime, V_ASN1_UTCTIME,
                             ASN1_UTCTIME_set(nullptr, static_cast<time_t>(when)));
  const std::string covered = stamped.empty() ? std::string(reinterpret_cast<const char*>(signer->enc_digest->data),
                                                            static_cast<size_t>(signer->enc_digest->length))
                                              : stamped;
  BioPtr data(BIO_new_mem_buf(covered.data(), static_cast<int>(covered.size())));
  if (PKCS7_final(stamp.get(), data.get(), PKCS7_BINARY | PKCS7_DETACHED) != 1) return {};

  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7_SIGNER_INFO(counter, &der);
  ASN1_STRING* value = ASN1_STRING_new();
  ASN1_STRING_set(value, der, derLength);
  OPENSSL_free(der);
  PKCS7_add_attribute(signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value);
  PKCS7_add_certificate(outer.get(), authority);

  return WithSignature(image, outer.get());
}

// The same with one of the fixture authorities, `by`.
std::string Countersign(const std::string& image, const std::string& by, int64_t when,
                        const std::string& stamped = {}, const EVP_MD* md = EVP_sha256()) {
  X509Ptr authority = LoadCertificate(PeFixture(by + ".pem"));
  EvpPkeyPtr key = LoadKey(PeFixture(by + ".key"));
  return Countersign(image, authority.get(), key.get(), when, stamped, md);
}

// The expired signer's signature made in 2000 stays valid with a timestamp
// from then; a timestamp that does not hold spoils even a valid signer.
TEST(ExecutableSignature, Pkcs9CountersignatureStandsInForThePresentTime) {
  TrustScope trust(true);
  const std::string expired = ReadFile(PeFixture("plugin64-expired.dll"));
  const std::string valid = ReadFile(PeFixture("plugin64-signed.dll"));
  const int64_t inValidity = 959817600;   // 2000-06-01
  const int64_t afterExpiry = 1577836800;  // 2020-01-01
  const struct {
    const char* name;
    std::string image;
    uint32_t code;
  } cases[] = {
      {"stamped while the signer was valid", Countersign(expired, "tsa", inValidity), kTrustSuccess},
      {"stamped after the signer expired", Countersign(expired, "tsa", afterExpiry), kTrustExpired},
      {"stamped by an untrusted authority", Countersign(expired, "selfsigned", inValidity), kTrustTimeStamp},
      {"stamped by a code signer", Countersign(expired, "leaf", inValidity), kTrustTimeStamp},
      {"stamp over other bytes", Countersign(expired, "tsa", inValidity, "other"), kTrustTimeStamp},
      {"valid signer, stamp over other bytes", Countersign(valid, "tsa", inValidity, "other"), kTrustTimeStamp},
      {"valid signer, good stamp", Countersign(valid, "tsa", afterExpiry), kTrustSuccess},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    WriteFile(dir.File("stamped.dll"), c.image);
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(dir.File("stamped.dll"))), c.code);
  }
}

// A timestamp authority is judged as at the time it stamped: one that has
// expired since still vouches for its stamps, one that had expired when it
// stamped does not. Both kinds of timestamp.
TEST(ExecutableSignature, TimestampAuthorityIsJudgedAtTheStampedTime) {
  TrustScope trust(true);
  test::Pki pki(trust.dir());
  const test::Issued fixtureCa{LoadCertificate(PeFixture("ca.pem")), LoadKey(PeFixture("ca.key")), "", ""};
  test::CertSpec spec;
  spec.commonName = "Expired Timestamp Authority";
  spec.issuer = &fixtureCa;
  spec.notBefore = 946684800;  // 2000-01-01
  spec.notAfter = 978307200;   // 2001-01-01
  test::Issued authority = pki.Issue(spec);
  SetUsage(&authority, fixtureCa, "critical,timeStamping");
  const std::string expired = ReadFile(PeFixture("plugin64-expired.dll"));
  const struct {
    const char* name;
    int64_t when;
    uint32_t code;
  } cases[] = {
      {"stamped while the authority was valid", 959817600, kTrustSuccess},  // 2000-06-01
      {"stamped after the authority expired", 981072000, kTrustTimeStamp},   // 2001-02-02
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(trust.dir().File("stamped.dll"), Countersign(expired, authority.cert.get(), authority.key.get(), c.when));
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(trust.dir().File("stamped.dll"))), c.code);
  }

  if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  const std::string certFile = pki.WritePem("authority.pem", authority);
  const std::string keyFile = trust.dir().File("authority.key");
  {
    BioPtr out(BIO_new_file(keyFile.c_str(), "w"));
    ASSERT_TRUE(out && PEM_write_bio_PrivateKey(out.get(), authority.key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr) == 1);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("RFC 3161, ") + c.name);
    const std::string image = trust.dir().File("token.dll");
    std::remove(image.c_str());
    const test::RunResult sign = RunProgram(
        {"/usr/bin/osslsigncode", "sign", "-certs", PeFixture("expired.pem"), "-key", PeFixture("expired.key"), "-h",
         "sha256", "-TSA-certs", certFile, "-TSA-key", keyFile, "-TSA-time", std::to_string(c.when), "-in",
         PeFixture("plugin64.dll"), "-out", image});
    ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(image)), c.code);
  }
}


using TsRespCtxPtr = std::unique_ptr<TS_RESP_CTX, FnDeleter<TS_RESP_CTX, TS_RESP_CTX_free>>;
using TsReqPtr = std::unique_ptr<TS_REQ, FnDeleter<TS_REQ, TS_REQ_free>>;
using TsMsgImprintPtr = std::unique_ptr<TS_MSG_IMPRINT, FnDeleter<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, FnDeleter<TS_RESP, TS_RESP_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, FnDeleter<X509_ALGOR, X509_ALGOR_free>>;

int FixedStampTime(TS_RESP_CTX*, void* when, long* seconds, long* microseconds) {
  *seconds = static_cast<long>(*static_cast<const int64_t*>(when));
  *microseconds = 0;
  return 1;
}

// A copy of a signed image whose signer carries an RFC 3161 token from the
// fixture authority, stamped at `when`: the imprint is the imprintMd digest
// of the signer's signature value, the token signed with tokenMd.
std::string StampRfc3161(const std::string& image, int64_t when, const EVP_MD* imprintMd, const EVP_MD* tokenMd) {
  Pkcs7Ptr outer = SignatureOf(image);
  X509Ptr authority = LoadCertificate(PeFixture("tsa.pem"));
  EvpPkeyPtr key = LoadKey(PeFixture("tsa.key"));
  if (!outer || !authority || !key) return {};
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(outer.get()), 0);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  X509AlgorPtr algorithm(X509_ALGOR_new());
  TsMsgImprintPtr imprint(TS_MSG_IMPRINT_new());
  TsReqPtr request(TS_REQ_new());
  if (EVP_Digest(signer->enc_digest->data, static_cast<size_t>(signer->enc_digest->length), digest, &digestLength,
                 imprintMd, nullptr) != 1 ||
      !algorithm || !imprint || !request) {
    return {};
  }
  X509_ALGOR_set_md(algorithm.get(), imprintMd);
  if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)) != 1 ||
      TS_REQ_set_version(request.get(), 1) != 1 || TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
      TS_REQ_set_cert_req(request.get(), 1) != 1) {
    return {};
  }
  BioPtr requestBytes(BIO_new(BIO_s_mem()));
  if (!requestBytes || i2d_TS_REQ_bio(requestBytes.get(), request.get()) != 1) return {};

  int64_t stampTime = when;
  TsRespCtxPtr ctx(TS_RESP_CTX_new());
  const Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
  if (!ctx || !policy || TS_RESP_CTX_set_signer_cert(ctx.get(), authority.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), key.get()) != 1 ||
      TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 || TS_RESP_CTX_add_md(ctx.get(), imprintMd) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), tokenMd) != 1) {
    return {};
  }
  TS_RESP_CTX_set_time_cb(ctx.get(), FixedStampTime, &stampTime);
  TsRespPtr response(TS_RESP_create_response(ctx.get(), requestBytes.get()));
  PKCS7* token = response ? TS_RESP_get_token(response.get()) : nullptr;
  unsigned char* der = nullptr;
  const int derLength = token != nullptr ? i2d_PKCS7(token, &der) : 0;
  const OpenSslBytesPtr derOwner(der);
  const Asn1ObjectPtr type(OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1));
  if (derLength <= 0 || !type ||
      X509at_add1_attr_by_OBJ(&signer->unauth_attr, type.get(), V_ASN1_SEQUENCE, der, derLength) == nullptr) {
    return {};
  }
  return WithSignature(image, outer.get());
}

// Only the hashes a signer may use can keep an expired signer valid: a
// timestamp that rests on MD5 could be forged for any time.
TEST(ExecutableSignature, TimestampsUseOnlyTheHashesOfASignature) {
  TrustScope trust(true);
  const std::string expired = ReadFile(PeFixture("plugin64-expired.dll"));
  const int64_t inValidity = 959817600;  // 2000-06-01
  const struct {
    const char* name;
    std::string image;
    uint32_t code;
  } cases[] = {
      {"RFC 3161, SHA-256", StampRfc3161(expired, inValidity, EVP_sha256(), EVP_sha256()), kTrustSuccess},
      {"RFC 3161, SHA-1", StampRfc3161(expired, inValidity, EVP_sha1(), EVP_sha1()), kTrustSuccess},
      {"RFC 3161, MD5 imprint", StampRfc3161(expired, inValidity, EVP_md5(), EVP_sha256()), kTrustTimeStamp},
      {"RFC 3161, token signed with MD5", StampRfc3161(expired, inValidity, EVP_sha256(), EVP_md5()),
       kTrustTimeStamp},
      {"PKCS #9, SHA-1", Countersign(expired, "tsa", inValidity, {}, EVP_sha1()), kTrustSuccess},
      {"PKCS #9, SHA-512", Countersign(expired, "tsa", inValidity, {}, EVP_sha512()), kTrustSuccess},
      {"PKCS #9, MD5", Countersign(expired, "tsa", inValidity, {}, EVP_md5()), kTrustTimeStamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    WriteFile(trust.dir().File("stamped.dll"), c.image);
    EXPECT_EQ(TrustVerdictCode(VerifyAuthenticode(trust.dir().File("stamped.dll"))), c.code);
  }
}

}  // namespace
}  // namespace tmrk
