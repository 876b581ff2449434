#include "crypto/DetachedSignature.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/DetachedVerify.h"
#include "crypto/SignatureReader.h"
#include "tests/TestPki.h"

namespace tmrk {
namespace {

using test::Issued;
using test::Pki;
using test::ScopedEnvironment;
using test::TempDir;
using test::TraceCapture;

const std::u16string kLocalLabel = u"Time from this computer";

// A signing handle for a test certificate: the certificate and its key.
Certificate SignerOf(const Issued& issued, bool withKey = true) {
  Certificate certificate;
  certificate.context = std::make_unique<CertificateContext>();
  certificate.context->certificate = ShareCertificate(issued.cert.get());
  if (withKey) certificate.context->privateKey = ShareKey(issued.key.get());
  return certificate;
}

// Feeds the bytes in chunks of chunkSize (the last one shorter).
ContentSource ChunksOf(const std::string& bytes, size_t chunkSize = 4096) {
  return [&bytes, chunkSize](const ContentSink& sink) {
    for (size_t at = 0; at < bytes.size(); at += chunkSize) {
      if (!sink(std::string_view(bytes).substr(at, chunkSize))) return false;
    }
    return true;
  };
}

// Replaces the first occurrence of from inside the signature bytes.
std::string Patched(std::string bytes, const std::string& from, const std::string& to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

std::string Utf16Le(const std::u16string& text) {
  std::string bytes = ExtrasBytes(text);
  bytes.resize(bytes.size() - 2);
  return bytes;
}

class DetachedSigning : public ::testing::Test {
 protected:
  DetachedSigning() : pki_(dir_), env_(pki_.env()) {}

  std::string Sign(const Issued& issued, const SignatureExtras& extras, const std::string& content,
                   size_t chunkSize = 4096) {
    std::string signature;
    EXPECT_TRUE(SignDetached(SignerOf(issued), extras, ChunksOf(content, chunkSize), &signature));
    return signature;
  }

  TempDir dir_;
  Pki pki_;
  ScopedEnvironment env_;
};

TEST(DetachedSignature, FormatSigningTime) {
  struct Case {
    const char* name;
    int64_t time;
    std::u16string label;
    std::u16string text;
  };
  const Case cases[] = {
      {"with label", 1615803753, kLocalLabel, u"03/15/2021/10/22/33/Time from this computer"},
      {"no label", 0, u"", u"01/01/1970/00/00/00/"},
      {"before 1970", -1, u"x", u"12/31/1969/23/59/59/x"},
      {"last four-digit second", 253402300799, u"", u"12/31/9999/23/59/59/"},
      {"five-digit year has no date text", 253402300800, u"L", u"L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text = u"stale";
    FormatSigningTime(c.time, c.label, &text);
    EXPECT_EQ(text, c.text);
  }
}

TEST(DetachedSignature, BuildExtrasText) {
  const std::u16string time = u"03/15/2021/10/22/33/" + kLocalLabel;
  const std::u16string emoji = u"\U0001F600";  // two units
  struct Case {
    const char* name;
    std::u16string timeText;
    std::u16string comment;
    std::u16string text;
  };
  const Case cases[] = {
      {"time alone", time, u"", u"43;" + time},
      {"comment alone", u"", u"Release", u"0;Release"},
      {"both", time, u"Release", u"43;" + time + u"Release"},
      {"pairs count two units", u"L" + emoji, u"c", u"3;L" + emoji + u"c"},
      {"long comment cut", u"", std::u16string(10000, u'a'), u"0;" + std::u16string(8192, u'a')},
      {"cut never splits a pair", u"", std::u16string(8191, u'a') + emoji + u"b",
       u"0;" + std::u16string(8191, u'a')},
      {"pair ending at the limit stays", u"", std::u16string(8190, u'a') + emoji + u"b",
       u"0;" + std::u16string(8190, u'a') + emoji},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    EXPECT_TRUE(BuildExtrasText(c.timeText, c.comment, &text));
    EXPECT_EQ(text, c.text);
  }
  std::u16string text;
  EXPECT_FALSE(BuildExtrasText(u"", u"", &text));
  EXPECT_TRUE(text.empty());
}

TEST(DetachedSignature, ExtrasBytesAreUtf16LeWithOneZeroUnit) {
  EXPECT_EQ(ExtrasBytes(u"A\u00e9\U0001F600"),
            std::string("A\0\xe9\0\x3d\xd8\x00\xde\0\0", 10));
  std::u16string text;
  ASSERT_TRUE(BuildExtrasText(u"03/15/2021/10/22/33/" + kLocalLabel, u"", &text));
  EXPECT_EQ(text.size(), 46u);
  EXPECT_EQ(ExtrasBytes(text).size(), 94u);
}

TEST_F(DetachedSigning, SignatureHasOneCertificateNoSignedAttributesAndTheExtras) {
  const Issued sha256 = pki_.Leaf("Signer");
  const Issued sha1 = pki_.Sha1Leaf("Old Signer");
  SignatureExtras extras{u"Release", u"03/15/2021/10/22/33/" + kLocalLabel};
  std::u16string extrasText;
  ASSERT_TRUE(BuildExtrasText(extras.timeText, extras.comment, &extrasText));
  struct Case {
    const char* name;
    const Issued* signer;
    SignatureExtras extras;
    int digestNid;
    bool hasAttribute;
  };
  const Case cases[] = {
      {"sha256 with extras", &sha256, extras, NID_sha256, true},
      {"sha1 with extras", &sha1, extras, NID_sha1, true},
      {"sha256 without extras", &sha256, {}, NID_sha256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = Sign(*c.signer, c.extras, "echo hello\r\n");
    // Read back through the CMS layer, which shares nothing with the signer.
    const auto* in = reinterpret_cast<const unsigned char*>(signature.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(signature.size())));
    ASSERT_TRUE(cms);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(*content, nullptr);  // detached
    X509StackPtr certs(CMS_get1_certs(cms.get()));
    ASSERT_TRUE(certs);
    ASSERT_EQ(sk_X509_num(certs.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(certs.get(), 0), c.signer->cert.get()), 0);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
    EXPECT_EQ(CMS_signed_get_attr_count(si), -1);
    X509_ALGOR* digestAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlgorithm, nullptr);
    EXPECT_EQ(OBJ_obj2nid(digestAlgorithm->algorithm), c.digestNid);
    if (!c.hasAttribute) {
      EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
      continue;
    }
    ASSERT_EQ(CMS_unsigned_get_attr_count(si), 1);
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(si, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)), NID_subject_key_identifier);
    ASSERT_EQ(X509_ATTRIBUTE_count(attribute), 1);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    ASSERT_EQ(value->type, V_ASN1_OCTET_STRING);
    const std::string stored(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
                             ASN1_STRING_length(value->value.octet_string));
    EXPECT_EQ(stored, ExtrasBytes(extrasText));
  }
}

TEST_F(DetachedSigning, ChunkingDoesNotChangeTheSignature) {
  const Issued signer = pki_.Leaf("Signer");
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  const SignatureExtras extras{u"c", u"t"};
  const std::string whole = Sign(signer, extras, content, content.size());
  for (size_t chunkSize : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunkSize);
    EXPECT_EQ(Sign(signer, extras, content, chunkSize), whole);
    bool valid = false;
    EXPECT_TRUE(VerifyDetached(ChunksOf(content, chunkSize), whole, &valid));
    EXPECT_TRUE(valid);
  }
}

TEST_F(DetachedSigning, AnyChangeBreaksTheSignature) {
  const Issued signer = pki_.Leaf("Signer");
  const std::string content = "line one\r\nline two\r\n";
  const SignatureExtras extras{u"Release", u"03/15/2021/10/22/33/ntp.example"};
  const std::string signature = Sign(signer, extras, content);
  std::string flipped = content;
  flipped[3] ^= 0x01;
  std::string lf = content;
  lf.erase(8, 1);  // one CR LF becomes LF
  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"unchanged", content, signature, true},
      {"content byte", flipped, signature, false},
      {"line end", lf, signature, false},
      {"content extended", content + " ", signature, false},
      {"comment character", content, Patched(signature, Utf16Le(u"Release"), Utf16Le(u"Releasf")),
       false},
      {"label character", content, Patched(signature, Utf16Le(u"ntp.example"), Utf16Le(u"ntp.exampla")),
       false},
      {"time character", content, Patched(signature, Utf16Le(u"10/22/33"), Utf16Le(u"10/22/34")),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool valid = !c.valid;
    EXPECT_EQ(VerifyDetached(ChunksOf(c.content), c.signature, &valid), c.valid);
    EXPECT_EQ(valid, c.valid);
  }
}

// Signatures made with the platform API of other builds name the
// certificate's signature algorithm (sha256WithRSAEncryption) as the digest
// algorithm; the hash it implies is what was used.
TEST_F(DetachedSigning, DigestAlgorithmMayNameTheSignatureAlgorithm) {
  const Issued sha256 = pki_.Leaf("Signer");
  const Issued sha1 = pki_.Sha1Leaf("Old Signer");
  struct Case {
    const char* name;
    const Issued* signer;
    int algorithmNid;
  };
  const Case cases[] = {
      {"sha256WithRSAEncryption", &sha256, NID_sha256WithRSAEncryption},
      {"sha1WithRSAEncryption", &sha1, NID_sha1WithRSAEncryption},
  };
  const std::string content = "echo hello\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = Sign(*c.signer, {u"Release", u"t"}, content);
    const auto* in = reinterpret_cast<const unsigned char*>(signature.data());
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &in, static_cast<long>(signature.size())));
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    ASSERT_EQ(X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(c.algorithmNid), V_ASN1_NULL, nullptr), 1);
    ASSERT_EQ(X509_ALGOR_set0(sk_X509_ALGOR_value(p7->d.sign->md_algs, 0),
                              OBJ_nid2obj(c.algorithmNid), V_ASN1_NULL, nullptr), 1);
    std::string foreign(static_cast<size_t>(i2d_PKCS7(p7.get(), nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(foreign.data());
    ASSERT_EQ(i2d_PKCS7(p7.get(), &out), static_cast<int>(foreign.size()));
    ASSERT_NE(foreign, signature);

    bool valid = false;
    EXPECT_TRUE(VerifyDetached(ChunksOf(content), foreign, &valid));
    EXPECT_TRUE(valid);
    EXPECT_FALSE(VerifyDetached(ChunksOf(content + " "), foreign, &valid));
    EXPECT_FALSE(valid);
  }
}

TEST_F(DetachedSigning, TrustIsJudgedApartFromTheSignature) {
  const Issued trusted = pki_.Leaf("Signer");
  const Issued selfSigned = pki_.SelfSigned("Lonely");
  const Issued expired = pki_.ExpiredLeaf("Old");
  struct Case {
    const char* name;
    const Issued* signer;
    bool result;
    const char* trace;  // expected fragment, or null
  };
  const Case cases[] = {
      {"trusted root", &trusted, true, nullptr},
      {"untrusted root", &selfSigned, false, "[0X800B0109]"},
      {"expired since signing", &expired, false, "[0X800B0101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = Sign(*c.signer, {u"x", u""}, "data");
    TraceCapture trace;
    bool valid = false;
    EXPECT_EQ(VerifyDetached(ChunksOf("data"), signature, &valid), c.result);
    EXPECT_TRUE(valid);
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(c.trace));
    }
  }
}

TEST_F(DetachedSigning, LongCommentIsCutAndStillVerifies) {
  const Issued signer = pki_.Leaf("Signer");
  const std::u16string comment(10000, u'c');
  const std::string signature = Sign(signer, {comment, u""}, "data");
  bool valid = false;
  EXPECT_TRUE(VerifyDetached(ChunksOf("data"), signature, &valid));
  EXPECT_TRUE(valid);
  Certificate read;
  SignatureExtras extras;
  ASSERT_TRUE(ReadSignature(signature, &read, &extras));
  EXPECT_EQ(extras.comment, comment.substr(0, 8192));
}

TEST_F(DetachedSigning, Errors) {
  const Issued signer = pki_.Leaf("Signer");
  const Issued other = pki_.Leaf("Other");
  const std::string signature = Sign(signer, {}, "data");
  {
    TraceCapture trace;
    std::string out;
    EXPECT_FALSE(SignDetached(SignerOf(signer), {}, ChunksOf(""), &out));
    EXPECT_TRUE(trace.Contains("[0X80070057]"));
  }
  {
    TraceCapture trace;
    std::string out;
    EXPECT_FALSE(SignDetached(SignerOf(signer, false), {}, ChunksOf("data"), &out));
    EXPECT_TRUE(trace.Contains("[0X80090016]"));
  }
  {
    Certificate mismatched = SignerOf(signer, false);
    mismatched.context->privateKey = ShareKey(other.key.get());
    std::string out;
    EXPECT_FALSE(SignDetached(mismatched, {}, ChunksOf("data"), &out));
  }
  {
    TraceCapture trace;
    std::string out;
    const ContentSource failing = [](const ContentSink& sink) { return sink("abc") && false; };
    EXPECT_FALSE(SignDetached(SignerOf(signer), {}, failing, &out));
    EXPECT_TRUE(trace.Contains("[0X80004005]"));
  }
  {
    TraceCapture trace;
    bool valid = true;
    EXPECT_FALSE(VerifyDetached(ChunksOf("data"), "", &valid));
    EXPECT_TRUE(valid);  // not written
    EXPECT_TRUE(trace.Contains("[0X80070057]"));
  }
  {
    bool valid = true;
    EXPECT_FALSE(VerifyDetached(ChunksOf("data"), signature.substr(0, signature.size() - 1), &valid));
    EXPECT_FALSE(valid);
    EXPECT_FALSE(VerifyDetached(ChunksOf("data"), signature + "x", &valid));
    EXPECT_FALSE(valid);
  }
}

}  // namespace
}  // namespace tmrk
