// TextFileSigner: the three marker texts of one comment marker and the
// operations on the signature block of a text file, one file path per call.
// Every operation opens the file itself and closes it before returning, which
// also gives a file that force made writable its exact mode back; the object
// keeps nothing of a file between calls and never changes after construction.
//
// Every operation returns true on success. False means the question could not
// be answered or the change was not made; the reason is in the debug trace
// and, where a platform call failed, in the last error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "certs/Certificate.h"
#include "crypto/SignatureExtras.h"

namespace tmrk {

// All that VerifyFile and ReadSignatureDetails tell about a file, from one
// search for its block and one reading of the block and its signature.
struct SignatureCheck {
  bool found = false;        // the begin line stands in the tail (HasSignature)
  bool valid = false;        // the signature matches the content (VerifyFile's valid)
  bool trusted = false;      // valid, and the signer's chain trusted (VerifyFile's result)
  bool detailsRead = false;  // block and signature were read: the fields below are filled
  Certificate signer;
  SignatureExtras extras;
  std::string label;
  int64_t time = 0;
};

class TextFileSigner {
 public:
  static constexpr const char* kDefaultBeginText = "-----BEGIN-SIGNATURE-----";
  static constexpr const char* kDefaultEndText = "-----END-SIGNATURE-----";
  static constexpr const char* kDefaultMarker = ";;;";

  // marker: absent means ";;;", empty means no marker at all; otherwise its
  // UTF-8 bytes. Absent begin and end texts take the defaults above.
  explicit TextFileSigner(const std::optional<std::string>& marker = std::nullopt,
                          const std::optional<std::string>& beginText = std::nullopt,
                          const std::optional<std::string>& endText = std::nullopt);
  TextFileSigner(const TextFileSigner&) = delete;
  TextFileSigner& operator=(const TextFileSigner&) = delete;

  // found tells whether the begin line stands in the file's last 32768 bytes
  // (the rest of the block is not looked at), or the file ends with the
  // record of a move that a killed sign or remove left for the next one. An
  // empty or unreadable file fails. lockWait: how long to wait for a run that
  // is changing the file.
  [[nodiscard]] bool HasSignature(const std::string& path, bool* found,
                                  std::chrono::milliseconds lockWait = std::chrono::milliseconds(0)) const;

  // Takes the block out: from the CR LF that opens the begin line through the
  // end line, keeping any bytes that follow the end line; a block cut short
  // (no end line) goes to the end of the file. The file then holds exactly
  // the signed content and the kept bytes. A move that a killed run left is
  // settled first, and counts as the removal when it took the block out.
  // Fails without a block, and for a read-only file unless force is given.
  [[nodiscard]] bool RemoveSignature(const std::string& path, bool force) const;

  // Signs the file as it stands without its block (the content, then any
  // bytes kept after the old block) and writes the new block at its end.
  // readBack tells whether the block, read back before the file is let go,
  // holds the signature just written.
  [[nodiscard]] bool SignFile(const std::string& path, const Certificate& certificate,
                              const std::string& comment, const std::string& label, int64_t time,
                              bool force, bool* readBack) const;
  // valid is true only when the block reads and its signature matches the content.
  [[nodiscard]] bool VerifyFile(const std::string& path, bool* valid) const;
  [[nodiscard]] bool ReadSignatureDetails(const std::string& path, Certificate* certificate,
                                          SignatureExtras* extras, std::string* label,
                                          int64_t* time) const;
  // HasSignature, VerifyFile and ReadSignatureDetails in one: false when
  // HasSignature fails; a file without a block gives true with found false.
  [[nodiscard]] bool CheckSignature(const std::string& path, SignatureCheck* check) const;

  // CR LF, marker, begin text, CR LF: where the signed content ends.
  const std::string beginLine;
  // Marker, one space, end text, no line end: the last bytes of a signed file.
  const std::string endLine;
  // Marker and one space in front of every base64 line; empty without a marker.
  const std::string linePrefix;
};

}  // namespace tmrk
