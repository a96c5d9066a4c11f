/*
 * Zeroes memory with explicit_bzero, skipping null or empty ranges.
 */
#include <string.h>

#include "base/secret.h"

namespace vesk {

void wipe(void* p, std::size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

}  // namespace vesk
