#include "vpn/stats.h"

#include <thread>

#include "vpn/link.h"
#include "vpn/ping.h"

namespace vesk::vpn {

const linkProbes& linkProbes::system() {
  static const linkProbes probes{vpn::ifaceIP, vpn::readCounters, vpn::pingHost};
  return probes;
}

throughput rate(const counters& prev, const counters& cur) {
  throughput t;
  t.rxBytes = cur.rxBytes;
  t.txBytes = cur.txBytes;
  if (!prev.at.set) return t;
  double dt = std::chrono::duration<double>(cur.at.mono - prev.at.mono).count();
  if (!(dt > 0)) return t;
  // The difference is taken on the counts themselves: large counters lose
  // their low digits as floats.
  if (cur.rxBytes >= prev.rxBytes) t.downBps = static_cast<double>(cur.rxBytes - prev.rxBytes) * 8 / dt;
  if (cur.txBytes >= prev.txBytes) t.upBps = static_cast<double>(cur.txBytes - prev.txBytes) * 8 / dt;
  return t;
}

void pollCycle(Manager& m, const linkProbes& probes) {
  State state;
  std::string server;
  std::shared_ptr<process::Child> session;
  {
    std::lock_guard lk(m.mu);
    state = m.state;
    server = m.server;
    session = m.cmd;
  }
  if (state != kConnecting && state != kConnected) return;

  // The probes run without the lock: a ping may take two seconds, and
  // status requests and the session control must not wait for it.
  const std::string iface(kTunInterface);
  std::string address = probes.ifaceIP(iface);
  std::optional<counters> sample = probes.readCounters(iface);
  // The first latency comes one cycle after the connect.
  double latency = state == kConnected ? probes.pingHost(server) : 0;

  pendingNotice notice{m};
  std::lock_guard lk(m.mu);
  // The results belong to the session that was read: if it ended while the
  // probes ran, or ended and a new one started, they are dropped.
  if ((m.state != kConnecting && m.state != kConnected) || m.cmd != session) return;
  if (!address.empty()) {
    notice.changed = m.state == kConnecting || m.ip != address;
    if (m.state == kConnecting) {
      m.state = kConnected;
      m.since = TimePoint::now();
    }
    m.ip = std::move(address);
  }
  if (sample) {
    m.tput = rate(m.prev, *sample);
    m.prev = *sample;
  }
  if (latency > 0) m.latMs = latency;
}

tickPlan afterCycle(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point end,
                    std::chrono::steady_clock::duration period) {
  if (next > end) return {next, false};
  return {next + period * ((end - next) / period + 1), true};
}

void Manager::pollOnce() { pollCycle(*this, linkProbes::system()); }

void Manager::poll() {
  using clock = std::chrono::steady_clock;
  constexpr clock::duration period = std::chrono::seconds(1);
  clock::time_point next = clock::now() + period;
  bool immediate = false;
  for (;;) {
    if (!immediate) {
      std::this_thread::sleep_until(next);
      next += period;
    }
    pollOnce();
    auto plan = afterCycle(next, clock::now(), period);
    next = plan.next;
    immediate = plan.immediate;
  }
}

}  // namespace vesk::vpn
