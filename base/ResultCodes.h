// Result codes that the lower layers write to the trace and the last error.
// The values are those a Windows build reports, so traces compare across builds.
#pragma once

#include <cstdint>

namespace tmrk {

inline constexpr uint32_t E_POINTER_CODE = 0x80004003u;     // a required argument is absent
inline constexpr uint32_t E_INVALIDARG_CODE = 0x80070057u;  // bad input
inline constexpr uint32_t E_FAIL_CODE = 0x80004005u;        // a lower step failed
inline constexpr uint32_t E_UNEXPECTED_CODE = 0x8000FFFFu;  // called in the wrong state
inline constexpr uint32_t E_HANDLE_CODE = 0x80070006u;      // no open file
inline constexpr uint32_t ERROR_FILE_READ_ONLY_CODE = 6009u;
inline constexpr uint32_t NTE_BAD_KEYSET_CODE = 0x80090016u;  // no usable private key
inline constexpr uint32_t ERROR_INVALID_PASSWORD_CODE = 0x80070056u;  // a password or PIN refused

// Fixed text for the codes above, or empty when the code is not one of ours.
const char* ResultCodeText(uint32_t code);

}  // namespace tmrk
