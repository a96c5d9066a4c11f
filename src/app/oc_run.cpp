// Placeholder until the supervisor role lands.
#include "app/oc_run.h"

#include <cstdio>

namespace vesk::app {
int runOcSupervisor(const std::vector<std::string>&) {
  std::fputs("vesk-vpn-gui __oc-run: usage: __oc-run --server=HOST[:PORT] --user=NAME [--servercert=PIN]\n", stderr);
  return 2;
}
}  // namespace vesk::app
