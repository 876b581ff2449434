// Files for the plugin-signature tests, made from the committed image
// fixtures with the openssl command, and the slot's offset as the cross
// toolchain's objdump sees it: independent of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/PeTestImages.h"
#include "tests/TestSupport.h"

namespace tmrk::test {

// The DER form of the fixture certificate NAME.pem, written into dir.
std::string FixtureDer(const TempDir& dir, const std::string& name);

// A PFX of the fixture key and certificate NAME, protected with password.
std::string FixturePfx(const TempDir& dir, const std::string& name, const std::string& password = "pw");

// The plugin signature that `openssl dgst -sha1 -sign` makes with the
// fixture key NAME.key over the DER of endorsed followed by comment, its
// octets reversed.
std::string OpensslPluginSignature(const TempDir& dir, const std::string& keyName, const std::string& endorsedDer,
                                   const std::string& comment);

// The file offset of the image's TMRK_PLUGIN_SIGNATURE export, read from
// `objdump -p` and `objdump -h`; 0 when objdump does not name one.
uint64_t ObjdumpSlotOffset(const std::string& image);

// The fixture CA alone as trust, with a home and store of the test's own.
std::vector<std::string> FixtureTrustEnv(const TempDir& dir, const std::string& trustFile = PeFixture("ca.pem"));

}  // namespace tmrk::test
