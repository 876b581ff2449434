// Detached PKCS #7 signatures of text-file content. The signed data is the
// content followed by the extras bytes (the comment and the time text as
// UTF-16LE with one zero unit), so neither can change without breaking the
// signature; the extras travel in the one unsigned attribute 2.5.29.14.
//
// Content is never held whole: the caller hands a source that feeds the
// chunks, in order, to a sink, and each chunk goes straight into the digest.
// False means no signature was made; the trace line says why.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "certs/Certificate.h"
#include "crypto/OpenSsl.h"
#include "crypto/SignatureExtras.h"

namespace tmrk {


// Receives each content chunk in order; false stops the feed.
using ContentSink = std::function<bool(std::string_view chunk)>;
// Feeds every content chunk to the sink, in order; false when the content
// could not be read (or the sink stopped it). SignedFile::ReadChunks fits.
using ContentSource = std::function<bool(const ContentSink& sink)>;

// The most comment units a signature carries; longer comments are cut.
inline constexpr size_t kMaxCommentUnits = 8192;

// MM/DD/YYYY/HH/MM/SS/ in UTC, then the label. A time outside the years
// 0000 to 9999 has no date text, so the time text is the label alone.
void FormatSigningTime(int64_t time, const std::u16string& label, std::u16string* timeText);

// "<units of timeText>;" + timeText + the comment's first 8192 units (one
// fewer when the cut would split a surrogate pair). False, with *text left
// empty, when both inputs are empty: there is no extras text then.
[[nodiscard]] bool BuildExtrasText(const std::u16string& timeText, const std::u16string& comment,
                                   std::u16string* text);

// The extras text as UTF-16LE followed by one zero unit.
std::string ExtrasBytes(const std::u16string& text);

// The digest that the signing certificate's own signature algorithm uses
// (SHA-1, SHA-256, SHA-384 or SHA-512); null for anything else.
// The hash a signature may use, from a hash or a signature algorithm
// identifier: SHA-1, SHA-256, SHA-384 or SHA-512; null for anything else.
const EVP_MD* SignatureDigest(int algorithmNid);
const EVP_MD* DigestOfCertificate(const X509* certificate);

// Digests the content and then the extras bytes (when there are any) with
// md. *chunks counts the chunks the source delivered. False when the source
// fails or OpenSSL does; the content's own failure is traced as E_FAIL.
[[nodiscard]] bool DigestSignedData(const EVP_MD* md, const ContentSource& content,
                                    const std::string& extrasBytes, std::string* digest,
                                    uint64_t* chunks);

// The DER of a detached SignedData over the content and the extras: no
// authenticated attributes, the signer's certificate as the only
// certificate, the extras as the unsigned attribute when there is an extras
// text. Content that delivers no chunk is refused (E_INVALIDARG).
[[nodiscard]] bool SignDetached(const Certificate& certificate, const SignatureExtras& extras,
                                const ContentSource& content, std::string* signature);

}  // namespace tmrk
