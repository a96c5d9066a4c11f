// The tests' way into a session record: its fields, to put the record in a
// state by hand or to see what a step left. Take `mu` around every use when
// a task of the record (its monitor, a wait task) may run at the same time.
#pragma once

#include <ostream>

#include "vpn/manager.h"

namespace vesk::vpn {

struct ManagerTestAccess {
  explicit ManagerTestAccess(Manager& m)
      : mu(m.mu), state(m.state), errMsg(m.errMsg), server(m.server), user(m.user), ip(m.ip), since(m.since),
        cmd(m.cmd), stopReq(m.stopReq), prev(m.prev), tput(m.tput), latMs(m.latMs), log(*m.log) {}

  std::mutex& mu;
  State& state;
  std::string& errMsg;
  std::string& server;
  std::string& user;
  std::string& ip;
  TimePoint& since;
  std::shared_ptr<process::Child>& cmd;
  bool& stopReq;
  counters& prev;
  throughput& tput;
  double& latMs;
  sessionLog& log;
};

// Failure messages name the state as the API does.
inline std::ostream& operator<<(std::ostream& os, State s) { return os << stateText(s); }

}  // namespace vesk::vpn
