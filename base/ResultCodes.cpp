#include "base/ResultCodes.h"

namespace tmrk {

const char* ResultCodeText(uint32_t code) {
  switch (code) {
    case E_POINTER_CODE: return "Invalid pointer";
    case E_INVALIDARG_CODE: return "The parameter is incorrect.";
    case E_FAIL_CODE: return "Unspecified error";
    case E_UNEXPECTED_CODE: return "Catastrophic failure";
    case E_HANDLE_CODE: return "The handle is invalid.";
    case ERROR_FILE_READ_ONLY_CODE: return "The specified file is read only.";
    case NTE_BAD_KEYSET_CODE: return "Keyset does not exist";
    default: return "";
  }
}

}  // namespace tmrk
