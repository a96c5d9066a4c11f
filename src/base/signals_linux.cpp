#include <time.h>

#include "base/signals.h"

namespace vesk::signals {

void discardPending(int sig) {
  sigset_t pending, one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigpending(&pending);
  if (sigismember(&pending, sig) != 1) return;
  timespec zero{0, 0};
  ::sigtimedwait(&one, nullptr, &zero);
}

}  // namespace vesk::signals
