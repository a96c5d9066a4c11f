#include "vpn/stats.h"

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

cycleStart beginCycle(Manager& m, const linkProbes& probes) {
  cycleStart c;
  {
    std::lock_guard lk(m.mu);
    c.state = m.state;
    c.server = m.server;
    c.session = m.cmd;
  }
  if (c.state != kConnecting && c.state != kConnected) return c;
  c.active = true;
  // The probes run without the lock: status requests and the session
  // control must not wait for them.
  const std::string iface(kTunInterface);
  c.address = probes.ifaceIP(iface);
  c.sample = probes.readCounters(iface);
  return c;
}

namespace {

// With mu held: whether results read for `session` may still be stored.
bool stillCurrent(const Manager& m, const std::shared_ptr<process::Child>& session) {
  return (m.state == kConnecting || m.state == kConnected) && m.cmd == session;
}

}  // namespace

bool applyAddress(Manager& m, std::string address) {
  if (address.empty()) return false;
  bool changed = m.state == kConnecting || m.ip != address;
  if (m.state == kConnecting) {
    m.setState(kConnected);
    m.since = TimePoint::now();
  }
  m.ip = std::move(address);
  return changed;
}

void finishCycle(Manager& m, const cycleStart& c, double latency) {
  if (!c.active) return;
  pendingNotice notice{m};
  std::lock_guard lk(m.mu);
  // The results belong to the session that was read: if it ended while the
  // probes ran, or ended and a new one started, they are dropped.
  if (!stillCurrent(m, c.session)) return;
  notice.changed = applyAddress(m, c.address);
  if (c.sample) {
    m.tput = rate(m.prev, *c.sample);
    m.prev = *c.sample;
  }
  if (latency > 0) m.latMs = latency;
}

void pollCycle(Manager& m, const linkProbes& probes) {
  cycleStart c = beginCycle(m, probes);
  // The first latency comes one cycle after the connect.
  double latency = c.wantsLatency() ? probes.pingHost(c.server) : 0;
  finishCycle(m, c, latency);
}

void linkCheck(Manager& m, const std::function<std::string(const std::string&)>& ifaceIP) {
  std::shared_ptr<process::Child> session;
  {
    std::lock_guard lk(m.mu);
    if (m.state != kConnecting && m.state != kConnected) return;
    session = m.cmd;
  }
  std::string address = ifaceIP(std::string(kTunInterface));
  pendingNotice notice{m};
  std::lock_guard lk(m.mu);
  if (stillCurrent(m, session)) notice.changed = applyAddress(m, std::move(address));
}

tickPlan afterCycle(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point end,
                    std::chrono::steady_clock::duration period) {
  if (next > end) return {next, false};
  return {next + period * ((end - next) / period + 1), true};
}

void Manager::pollOnce() { pollCycle(*this, linkProbes::system()); }

}  // namespace vesk::vpn
