// The tests' window into a session record: its fields, to see what a step
// left, never to change them (support/session_steps.h moves a record
// through its public operations). Take `mu` around every read when a task
// of the record (its monitor, a wait task) may run at the same time.
#pragma once

#include <ostream>

#include "vpn/manager.h"

namespace vesk::vpn {

struct ManagerTestAccess {
  explicit ManagerTestAccess(Manager& m)
      : mu(m.mu), state(m.state), errMsg(m.errMsg), server(m.server), user(m.user), ip(m.ip), since(m.since),
        cmd(m.cmd), stopReq(m.stopReq), prev(m.prev), tput(m.tput), latMs(m.latMs), log(*m.log) {}

  std::mutex& mu;
  const State& state;
  const std::string& errMsg;
  const std::string& server;
  const std::string& user;
  const std::string& ip;
  const TimePoint& since;
  const std::shared_ptr<process::Child>& cmd;
  const bool& stopReq;
  const counters& prev;
  const throughput& tput;
  const double& latMs;
  const sessionLog& log;
};

// Failure messages name the state as the API does.
inline std::ostream& operator<<(std::ostream& os, State s) { return os << stateText(s); }

}  // namespace vesk::vpn
