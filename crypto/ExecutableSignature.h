// The Authenticode check of executables and libraries.
#pragma once

#include <string>

namespace tmrk {

enum class ExecutableSignatureState { NotSigned = -1, Valid = 0, Invalid = 1, UntrustedRoot = 2 };

// Classifies the code signature of the file at path. Any file is accepted;
// what is no signed image is NotSigned.
ExecutableSignatureState CheckExecutableSignature(const std::string& path);

}  // namespace tmrk
