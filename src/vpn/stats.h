// The link monitor: once a second it turns a "connecting" session into a
// "connected" one when the tunnel interface has an address, and keeps the
// live figures of the status snapshot (address, rates, byte totals,
// latency).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "vpn/manager.h"

namespace vesk::vpn {

// The three probes one cycle runs, outside the session lock.
struct linkProbes {
  std::function<std::string(const std::string&)> ifaceIP;
  std::function<std::optional<counters>(const std::string&)> readCounters;
  std::function<double(const std::string&)> pingHost;

  // The platform's probes of the tunnel interface and the server.
  static const linkProbes& system();
};

// One cycle of the monitor on m with the given probes; Manager::pollOnce
// is this with linkProbes::system().
void pollCycle(Manager& m, const linkProbes& probes);

// The rates between two samples, in bits per second, and cur's counts.
// Both rates are 0 without a previous sample or a positive interval; a
// count that went down gives 0 for its own direction.
throughput rate(const counters& prev, const counters& cur);

// The monitor's ticker after a cycle that ended at `end`, `next` being the
// tick after the one that started it. Ticks that fell due during the cycle
// are not queued: at most one immediate cycle follows, and the rhythm then
// resumes at the first tick after `end`.
struct tickPlan {
  std::chrono::steady_clock::time_point next;
  bool immediate = false;
};
tickPlan afterCycle(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point end,
                    std::chrono::steady_clock::duration period);

}  // namespace vesk::vpn
