// Where the trusted roots are, and the stores a chain check builds from them:
// OpenSSL's two default places, the hashed directory (SSL_CERT_DIR, else
// OpenSSL's directory) and the bundle file (SSL_CERT_FILE, else OpenSSL's
// file). A directory is looked up lazily, one hashed name per issuer asked
// for; a bundle is parsed whole when the store is made, which on a usual
// system (some 150 roots) costs more than the rest of a run.
#pragma once

#include <string>

#include "crypto/OpenSsl.h"

namespace tmrk {

struct TrustLocations {
  std::string directory;     // as OpenSSL reads it: one or more paths joined by ':'
  std::string bundle;        // a PEM file of roots
  bool bundleNamed = false;  // the user named the bundle (SSL_CERT_FILE)
};

// The locations OpenSSL's default verify paths name, resolved the way OpenSSL
// resolves them (the variables are ignored in a set-user-ID process).
TrustLocations DefaultTrustLocations();

// With withBundle, exactly OpenSSL's default verify paths for these locations:
// every root of the bundle, then the directory's lookups. Without it, the
// hashed directory alone, which reads only the names an issuer hashes to. A directory or bundle that is missing or unreadable adds no
// roots and is no failure, as for OpenSSL's defaults. Null only when OpenSSL
// cannot make the store; the error queue then says why.
X509StorePtr NewRootStore(const TrustLocations& where, bool withBundle);

}  // namespace tmrk
