// The command line of tmrkstore: the command first, then its options. The
// rules stop a run before any command starts; nothing touches the store or
// a file here.
#pragma once

#include <string>
#include <vector>

#include "app/Options.h"

namespace tmrk {

enum class StoreCommand { help, version, import, importReference, list, remove };

struct StoreOptions {
  StoreCommand command = StoreCommand::help;
  std::string argument;  // the file to import, or the serial to delete
  std::string keyUri;    // import-ref: the URI of the certificate's key on a token
  std::string passwordFile;
  std::string keyPasswordFile;
  bool protect = false;
};

// Walks args (args[0] is the program); false with *stop filled when a rule
// stops the run. The usage text follows every stop.
[[nodiscard]] bool ParseStoreArguments(const std::vector<std::string>& args, StoreOptions* options,
                                       ArgumentStop* stop);

}  // namespace tmrk
