/*
 * Parses decimal text with from_chars and accepts it only when the whole input is consumed: "12x"
 * yields nothing.
 */
#include "base/number.h"

#include <charconv>

namespace vesk::number {

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vesk::number
