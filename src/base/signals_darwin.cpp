#include "base/signals_os.h"

namespace vesk::signals::os {

// macOS has no sigtimedwait; sigwait returns at once for a signal that is
// already pending, and this is only called when it is.
void takePending(const sigset_t& one) {
  int got = 0;
  ::sigwait(&one, &got);
}

}  // namespace vesk::signals::os
