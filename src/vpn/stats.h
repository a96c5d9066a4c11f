// The link monitor: it turns a "connecting" session into a "connected" one
// when the tunnel interface has an address — the moment the kernel reports
// it (link events) and at the latest on the next 1-second tick — and keeps
// the live figures of the status snapshot (address, rates, byte totals,
// latency) once a tick.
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
// is this with linkProbes::system(). It is beginCycle, the latency probe
// when the session was connected, then finishCycle.
void pollCycle(Manager& m, const linkProbes& probes);

// What the first half of a cycle read and measured, outside the lock.
struct cycleStart {
  bool active = false;  // the session was connecting or connected
  State state = State::kDisconnected;
  bool reconnecting = false;
  std::string server;
  std::shared_ptr<process::Child> session;
  std::string address;
  std::optional<counters> sample;

  // The latency is measured only in a session that was connected already,
  // and not while its connection to the server is being made again.
  bool wantsLatency() const { return active && state == State::kConnected && !reconnecting; }
};
cycleStart beginCycle(Manager& m, const linkProbes& probes);
// beginCycle in its two halves: what the session is (under its lock, at
// once), then the interface probes of a live one (without the lock).
cycleStart readCycle(Manager& m);
void probeCycle(cycleStart& c, const linkProbes& probes);
// Stores a cycle's results, unless the session that was read has ended or
// another one has started since.
void finishCycle(Manager& m, const cycleStart& c, double latency);

// The answer to a link event: the address is looked up again at once and
// taken under the cycle's rules. A missing address changes nothing.
void linkCheck(Manager& m, const std::function<std::string(const std::string&)>& ifaceIP);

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
