#include <csignal>
#include <cstdio>

#include "app/ui.h"
#include "base/signals.h"

namespace vesk::app {

void serveWait(const std::string& url) {
  std::fprintf(stderr, "Stormglider · Vesk Vantu — serving at %s (--serve, no window)\n", url.c_str());
  // The two signals stay blocked for the rest of the process, so a second
  // one cannot kill it while it shuts down.
  const sigset_t set = signals::stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace vesk::app
