// Numbers in text: decimal ones in the outside tools' output and the
// kernel's files, hexadecimal digits in addresses and escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::number {

// s as an unsigned decimal: digits only (no sign, no space), within 64 bits.
std::optional<std::uint64_t> parseUint(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vesk::number
