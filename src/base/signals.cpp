/*
 * Builds the stop set and discards a pending signal, asking sigpending first because a bare
 * sigwait would block.
 */
#include "base/signals.h"

#include "base/signals_os.h"

namespace vesk::signals {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void discardPending(int sig) {
  sigset_t pending, one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigpending(&pending);
  if (sigismember(&pending, sig) != 1) return;
  os::takePending(one);
}

}  // namespace vesk::signals
