// Zeroes memory with memset_s, which string.h declares only after this macro.
#define __STDC_WANT_LIB_EXT1__ 1
#include <string.h>

#include "base/secret.h"

namespace vesk {

void wipe(void* p, std::size_t n) {
  if (p && n) ::memset_s(p, n, 0, n);
}

}  // namespace vesk
