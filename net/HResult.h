#pragma once

// Result codes of the network transport: 0 for success, negative for an
// error. Codes of the Win32 facility carry an errno-like number in their low
// 16 bits, which the log writer turns back into the system's message text.

#include <cstdint>

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;

constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
    return code != 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)) : 0;
}

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
