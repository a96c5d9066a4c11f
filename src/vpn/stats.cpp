/*
 * Runs a monitoring cycle as a chain: read the session through the Manager, probe the tunnel
 * interface, ping the server if the state allows, then apply the results. The session pointer
 * travels from the read to the apply, so results stay tied to the session they were measured for.
 * A link event takes a shorter path with the address alone.
 */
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
  // From 1,000 to 251,000 bytes in 2 seconds is 250,000 * 8 / 2 = 1,000,000 bits per second.
  if (cur.txBytes >= prev.txBytes) t.upBps = static_cast<double>(cur.txBytes - prev.txBytes) * 8 / dt;
  return t;
}

cycleStart readCycle(Manager& m) {
  Manager::linkView v = m.linkRead();
  cycleStart c;
  c.state = v.state;
  c.reconnecting = v.reconnecting;
  c.server = std::move(v.server);
  c.session = std::move(v.session);
  c.active = isLive(c.state);
  return c;
}

void probeCycle(cycleStart& c, const linkProbes& probes) {
  if (!c.active) return;
  // The probes run without the lock: status requests and the session
  // control must not wait for them.
  const std::string iface(kTunInterface);
  c.address = probes.ifaceIP(iface);
  c.sample = probes.readCounters(iface);
}

cycleStart beginCycle(Manager& m, const linkProbes& probes) {
  cycleStart c = readCycle(m);
  probeCycle(c, probes);
  return c;
}

void finishCycle(Manager& m, const cycleStart& c, double latency) {
  if (c.active) m.linkApply(c.session, c.address, c.sample, latency);
}

void pollCycle(Manager& m, const linkProbes& probes) {
  cycleStart c = beginCycle(m, probes);
  // The first latency comes one cycle after the connect.
  double latency = c.wantsLatency() ? probes.pingHost(c.server) : 0;
  finishCycle(m, c, latency);
}

void linkCheck(Manager& m, const std::function<std::string(const std::string&)>& ifaceIP) {
  Manager::linkView v = m.linkRead();
  if (!isLive(v.state)) return;
  m.linkApply(v.session, ifaceIP(std::string(kTunInterface)), std::nullopt, 0);
}

tickPlan afterCycle(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point end,
                    std::chrono::steady_clock::duration period) {
  if (next > end) return {next, false};
  // The division truncates, so the added 1 lands strictly after `end`: with next at 10 s, end at
  // 12.5 s and a 1 s period, 2 + 1 periods give 13 s. The period must not be zero.
  return {next + period * ((end - next) / period + 1), true};
}

void Manager::pollOnce() { pollCycle(*this, linkProbes::system()); }

}  // namespace vesk::vpn
