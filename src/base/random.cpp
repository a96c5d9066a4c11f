/*
 * Draws a 32-bit number through fill and passes a failure on.
 */
#include "base/random.h"

namespace vesk::random {

Result<std::uint32_t> number() {
  std::uint32_t v = 0;
  if (auto st = fill(&v, sizeof v); !st) return fail(st.error());
  return v;
}

}  // namespace vesk::random
