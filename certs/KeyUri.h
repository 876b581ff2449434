// Keys that live outside the process, named by a URI: a PKCS #11 token's
// objects ("pkcs11:token=...;object=...;type=private") first, or whatever
// else a provider of OpenSSL's store API serves. The key never leaves its
// token; the record holds a handle through which it signs.
//
// The PIN, when one is given, reaches the token through a UI method only:
// it is never put into the URI, the trace or a message. A URI may carry
// its own pin-source instead. Nothing here prints; false sets the last
// error.
#pragma once

#include <string>
#include <string_view>

#include "certs/Certificate.h"

namespace tmrk {

// Whether the text is a PKCS #11 URI rather than a file name.
bool IsPkcs11Uri(std::string_view text);

// The URI with every pin-value attribute taken out, fit for a message.
std::string ShownUri(std::string_view uri);

// Whether the URI carries a PIN itself (a pin-value attribute).
bool CarriesPinValue(std::string_view uri);

// Overwrites with zero bytes, in place, the value of every pin-value
// attribute of a NUL-terminated URI.
void BlankPinValues(char* uri);

// Fills an empty record with the signer's certificate alone: the object a
// pkcs11: URI names (read with the PIN, when the token asks for one), or a
// DER or PEM certificate file.
[[nodiscard]] bool LoadSignerCertificate(CertificateContext* context, const std::string& source,
                                         const std::string& pin);

// Gives the record the private key the URI names, through OpenSSL's store
// API. False, key left empty, when no provider serves the URI's scheme, the
// token refuses the PIN, the URI names no private key, or the key's public
// half is not the certificate's.
[[nodiscard]] bool LoadUriKey(CertificateContext* context, const std::string& uri, const std::string& pin);

}  // namespace tmrk
