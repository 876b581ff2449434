// What the answering commands (verify, issigned, the store listing) find,
// gathered once per run as plain records. The transcript holds the usual
// lines in order; the JSON report (app/JsonReport.h) renders the fields.
// Booleans are true only when established: a file that could not be read
// is neither signed nor intact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Transcript.h"
#include "crypto/ExecutableSignature.h"
#include "crypto/SignatureInfo.h"

namespace tmrk {

struct SignerFindings {
  SignatureInfo info;  // fields that cannot be read keep their fresh values
  std::string sha256Fingerprint;
};

// Never changes the last error: a report still names the cause it had.
SignerFindings DescribeSigner(const X509* cert);

struct SigningTimeFindings {
  std::string text;                // the time text as the signature carries it
  std::optional<int64_t> seconds;  // absent when the text holds no time
  std::string source;              // the time-source label
};

// With -cert. An image's plugin signature is always checked; a text file's
// only with -pluginsign and an intact signature.
struct PluginFindings {
  bool checked = false;
  bool valid = false;
};

struct VerifyFindings {
  std::string file;
  bool executable = false;
  bool isSigned = false;
  bool intact = false;
  bool trusted = false;
  std::optional<uint32_t> chainStatus;            // a text file's signer chain, when judged
  std::optional<ExecutableSignatureState> state;  // executables
  std::optional<SignerFindings> signer;
  std::optional<std::string> comment;  // a text file whose signature could be read
  std::optional<SigningTimeFindings> signingTime;
  std::optional<PluginFindings> plugin;  // -cert given
  bool unusable = false;                 // the file or the -cert file could not be used
  int textStatus = 1;                    // the exit status of the usual lines
  Transcript transcript;
};

struct IsSignedFindings {
  std::string file;
  bool executable = false;
  bool isSigned = false;
  bool unusable = false;
  int textStatus = 0;
  Transcript transcript;
};

struct StoreEntryFindings {
  SignerFindings signer;
  bool hasKey = false;
  bool keyProtected = false;
};

struct StoreFindings {
  std::vector<StoreEntryFindings> entries;  // every entry, with a key or not
  bool unusable = false;
  int textStatus = 0;
  Transcript transcript;
};

}  // namespace tmrk
