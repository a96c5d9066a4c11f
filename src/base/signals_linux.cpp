/*
 * Takes a pending signal using a zero timeout, so without waiting.
 */
#include <time.h>

#include "base/signals_os.h"

namespace vesk::signals::os {

void takePending(const sigset_t& one) {
  timespec zero{0, 0};
  ::sigtimedwait(&one, nullptr, &zero);
}

}  // namespace vesk::signals::os
