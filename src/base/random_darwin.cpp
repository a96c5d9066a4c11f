#include <stdlib.h>

#include "base/random.h"

namespace vesk::random {

// arc4random_buf draws from the kernel's source and cannot fail.
Status fill(void* p, std::size_t n) {
  ::arc4random_buf(p, n);
  return {};
}

}  // namespace vesk::random
