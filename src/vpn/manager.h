// The one session record of the client: its state machine and the status
// snapshot the page renders. Connect, Disconnect and the wait task live in
// session.cpp; the link monitor that fills the live figures in stats.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "vpn/params.h"

namespace vesk::vpn {

using State = std::string;
inline const State kDisconnected = "disconnected";
inline const State kConnecting = "connecting";
inline const State kConnected = "connected";
inline const State kError = "error";

// A wall-clock instant that also carries a monotonic reading, so elapsed
// times survive changes of the wall clock. The zero value is "unset".
struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;

  static TimePoint now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
  }
};

struct counters {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  TimePoint at;
};

struct throughput {
  double downBps = 0;
  double upBps = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

struct Snapshot {
  std::string State;
  std::string Server;
  std::string Username;
  std::string IP;
  std::string Error;
  std::int64_t Since = 0;
  std::int64_t Uptime = 0;
  double DownBps = 0;
  double UpBps = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  double LatencyMs = 0;

  // The compact JSON object with its twelve keys in order.
  std::string toJSON() const;
};

class tailWriter;

// How the session child is described to the process module; see command().
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Starts the link monitor, which runs for the life of the process.
  static std::shared_ptr<Manager> New();
  // A record without the monitor, for tests that drive the state by hand.
  static std::shared_ptr<Manager> NewWithoutMonitor();

  vpn::Snapshot Snapshot();

  Status Connect(const Options& opts);
  Status Disconnect();

  // The supervisor command for these options (program, arguments, extra
  // environment).
  Command command(const Options& opts);
  // The body of the wait task of one started child.
  void wait(std::shared_ptr<process::Child> child, std::shared_ptr<tailWriter> tail);

  // One cycle of the link monitor; poll() runs it once a second.
  void pollOnce();
  void poll();

  // Hears of every change of the state, the address or the failure reason,
  // with the snapshot taken just after it, on the thread that made it and
  // never while mu is held. Calls come one at a time and in the order of
  // their snapshots; once setObserver returns, no call to an earlier
  // observer is still running. An observer must not call setObserver.
  using Observer = std::function<void(const vpn::Snapshot&)>;
  void setObserver(Observer observer);
  void notify();

  // Every field below is guarded by mu.
  std::mutex mu;
  State state = kDisconnected;
  std::string errMsg;
  std::string server;
  std::string user;
  std::string ip;
  TimePoint since;
  std::shared_ptr<process::Child> cmd;
  std::optional<process::Fd> stdinW;
  bool stopReq = false;
  counters prev;
  throughput tput;
  double latMs = 0;

 private:
  Manager() = default;

  std::mutex observerMu;  // before mu; held while the observer runs
  Observer observer;
};

// Declared before the lock of a transition, so that the observer hears of
// it once mu has been released: set changed when something it reports did.
struct pendingNotice {
  Manager& m;
  bool changed = false;
  ~pendingNotice() {
    if (changed) m.notify();
  }
};

}  // namespace vesk::vpn
