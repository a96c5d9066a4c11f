// Placeholder until the link monitor lands: the cycle reads the state and
// does nothing else.
#include <thread>

#include "vpn/manager.h"

namespace vesk::vpn {
void Manager::pollOnce() {
  std::lock_guard lk(mu);
  (void)state;
}
void Manager::poll() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pollOnce();
  }
}
}  // namespace vesk::vpn
