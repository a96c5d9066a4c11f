/*
 * Holds the program's name and version text as compile-time constants.
 */
#pragma once

namespace vesk {
inline constexpr const char* kProgramName = "vesk-vpn-gui";
inline constexpr const char* kVersion = "1.2.2";
}  // namespace vesk
