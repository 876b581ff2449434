// Reading a detached signature back: the signer's certificate, the store of
// the certificates the signature carries, its first signer and the extras
// (comment and time text) out of the first unsigned attribute. Also the time
// helpers that turn stored times into numbers and text.
//
// False means the signature could not be read; a signature whose extras are
// missing or unreadable is still read, with empty extras.
#pragma once

#include <cstdint>
#include <string>

#include "certs/Certificate.h"
#include "crypto/OpenSsl.h"
#include "crypto/SignatureExtras.h"

namespace tmrk {

// Fills an empty record from the DER of a signature (nothing may follow the
// DER). A failed load may leave parts of the record filled; releasing the
// record releases them.
[[nodiscard]] bool LoadSignature(CertificateContext* context, const std::string& signature);

// The part of LoadSignature that works on a decoded signed message: the
// record takes the message over, borrows its first signer, finds the
// signer's certificate in the record's certStore (which the caller fills
// first) and reads the extras.
[[nodiscard]] bool ReadMessageSigner(CertificateContext* context, Pkcs7Ptr message);

// Parses the extras bytes (UTF-16LE "<count>;<time text><comment>"), never
// reading past them: a count larger than what follows takes what is there.
SignatureExtras ParseExtrasBytes(const std::string& bytes);

// Gives an empty handle a new record loaded from the signature; on failure
// the handle stays empty.
[[nodiscard]] bool OpenSignature(Certificate* certificate, const std::string& signature);

// Opens the signature into the empty handle, checks that its certificate and
// countersignature information can be read, and copies the extras out.
[[nodiscard]] bool ReadSignature(const std::string& signature, Certificate* certificate,
                                 SignatureExtras* extras);

// Local month/day/year hour:minute, "%02d/%02d/%04d %02d:%02d"; empty when
// the time has no local calendar form.
std::string FormatLocalTimestamp(int64_t seconds);

// 100-nanosecond intervals since 1601-01-01 UTC to seconds since 1970.
int64_t FileTimeToUnixSeconds(uint64_t fileTime);

// Splits "MM/DD/YYYY/HH/MM/SS/label": the time as UTC seconds and the text
// after the last "/". Without six leading numbers the label is empty and
// *time is not written.
void ParseSigningTime(const std::u16string& timeText, std::u16string* label, int64_t* time);

}  // namespace tmrk
