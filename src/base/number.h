// Decimal numbers in the outside tools' output and the kernel's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::number {

// s as an unsigned decimal: digits only (no sign, no space), within 64 bits.
std::optional<std::uint64_t> parseUint(std::string_view s);

}  // namespace vesk::number
