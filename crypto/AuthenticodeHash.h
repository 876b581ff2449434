// The Authenticode image hash of a PE32 or PE32+ image: every byte of the
// file in order, except the CheckSum field, the certificate-table entry of
// the data directories and the certificate table itself. An image without a
// table is hashed as if padded with zeros to a multiple of 8 bytes, the way
// a signer pads it before appending the table, so the hash of an unsigned
// image equals the one its signature will carry. Bytes after the table are
// hashed too: appending to a signed image changes its hash.
//
// The file is streamed in bounded chunks: memory stays constant whatever the
// image's size. False when a range lies outside the file or a read or the
// digest fails; nothing is traced.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "pe/PeImage.h"

namespace tmrk {

[[nodiscard]] bool ComputeImageHash(const PeFile& file, const PeHeaders& headers,
                                    const CertificateTable& table, const EVP_MD* md,
                                    std::string* digest);

}  // namespace tmrk
