#include "base/signals.h"

namespace vesk::signals {

// macOS has no sigtimedwait; sigwait returns at once for a signal that is
// already pending, and it is only called when it is.
void discardPending(int sig) {
  sigset_t pending, one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigpending(&pending);
  if (sigismember(&pending, sig) != 1) return;
  int got = 0;
  ::sigwait(&one, &got);
}

}  // namespace vesk::signals
