// The one session record of the client: its state machine and the status
// snapshot the page renders. Connect, Disconnect and the wait task live in
// session.cpp; the link monitor that fills the live figures in stats.cpp
// and monitor.cpp. The moves between states and the fields that go with
// them are all in manager.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "vpn/elevation.h"
#include "vpn/log.h"
#include "vpn/params.h"

namespace boost::asio {
class io_context;
}

namespace vesk::vpn {

enum class State { kDisconnected, kConnecting, kConnected, kError };

// The state as the API and the page spell it.
std::string_view stateText(State s);

// A session child runs: "connecting" or "connected".
inline bool isLive(State s) { return s == State::kConnecting || s == State::kConnected; }

// Whether the session may move from one state to the other: a Connect from
// an idle state, the tunnel's address while connecting, the child's end
// from a live state. Staying put is not a move.
bool allowedMove(State from, State to);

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
  vpn::State State = vpn::State::kDisconnected;
  std::string Server;
  std::string Username;
  std::string IP;
  std::string Error;
  // The error's stable code (vpn/reason.h), empty with no error.
  std::string ErrorCode;
  std::int64_t Since = 0;
  std::int64_t Uptime = 0;
  double DownBps = 0;
  double UpBps = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  double LatencyMs = 0;
  // A connected session whose connection to the server is being made
  // again (the network under it changed, the machine woke up, or the
  // server stopped answering); false in every other state.
  bool Reconnecting = false;

  // Since and Uptime for a session up since `since`, at the monotonic
  // instant now: whole seconds, truncated; the time up comes from the
  // monotonic readings alone, so a change of the wall clock cannot move it.
  void setTimes(const TimePoint& since, std::chrono::steady_clock::time_point now);

  // The compact JSON object with its fourteen keys in order.
  std::string toJSON() const;
};

class tailWriter;
class monitor;
enum class sessionWord;
struct monitorConfig;

// How the session child gets its administrator rights.
enum class Elevation { kNone, kSudo, kPkexec };

// How the session child is described to the process module; see command().
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> extraEnv;
  Elevation how = Elevation::kNone;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Starts the link monitor on the loop: the 1-second tick, the link events
  // and the latency probes all run there. It runs until Shutdown.
  static std::shared_ptr<Manager> New(boost::asio::io_context& loop);
  // The same with a monitor set up by the caller (a test's tick period or
  // ping program).
  static std::shared_ptr<Manager> New(boost::asio::io_context& loop, const monitorConfig& cfg);
  // A record without the monitor, for tests that run its link cycles
  // themselves.
  static std::shared_ptr<Manager> NewWithoutMonitor();
  ~Manager();

  vpn::Snapshot Snapshot();
  // The current or last session's output, with the certificate openconnect
  // refused when that is why the last session failed (log.cpp).
  LogView Log();

  // A session child started before Connect has made its checks, so that
  // the supervisor's own start and search for openconnect run beside the
  // keyring read and the client's search. Made only where starting the
  // child asks the user nothing: running as root, where no sudo prompt
  // stands between the request and the child, or through pkexec where
  // polkit grants the action outright. Connect takes it over; one
  // dropped without that (a check failed) is killed before it was given
  // any credentials, and what it printed is thrown away.
  class EarlyStart;
  struct DropEarly {
    void operator()(EarlyStart* e) const;
  };
  using EarlyChild = std::unique_ptr<EarlyStart, DropEarly>;
  // An early child for these options (their password and code are not
  // used), or null when none may or can be started; Connect then starts
  // its own.
  EarlyChild StartEarly(const Options& opts);

  // found, when given, is the search for openconnect begun by the caller
  // for this very call (so that its probe overlaps the keyring read); it
  // stands in for the search Connect would otherwise make itself. early,
  // when given, is the child started for this call by StartEarly.
  Status Connect(const Options& opts, std::future<Result<std::string>> found = {},
                 EarlyChild early = nullptr);
  Status Disconnect();

  // Asks a connected session to make its connection to the server again
  // at once (a `reconnect` line to the supervisor, which keeps the tunnel
  // and its address). False when no connected session takes one. The
  // session reads "reconnecting" until openconnect reports the connection
  // made again. why goes to the session log.
  bool RequestReconnect(std::string_view why);
  // What openconnect said about its connection to the server, for the
  // session whose child is `session` (ignored for any other).
  void heard(const std::shared_ptr<process::Child>& session, sessionWord word);

  // Ends the session as Disconnect does and waits for its child to end
  // (killing it when it outlives the supervisor's own stop), stops the
  // monitor and joins every thread the record started. Call it while the
  // monitor's loop still runs, or after that loop has stopped, never from
  // a thread that holds mu. Connect refuses from then on.
  void Shutdown();

  // The supervisor command for these options (program, arguments, extra
  // environment).
  Command command(const Options& opts);
  // The body of the wait task of one started child; how says what stands
  // between the client and the supervisor (pkexec has failures of its own).
  void wait(std::shared_ptr<process::Child> child, std::shared_ptr<tailWriter> tail,
            Elevation how = Elevation::kNone);

  // Where command() looks for pkexec and the installed action; tests point
  // these at files of their own. Call it before the first Connect.
  void setPolkitPlaces(polkitPlaces places);

  // One cycle of the link monitor with the platform's probes, run on the
  // calling thread (the monitor's loop runs the same steps with the
  // latency probe in flight on the loop).
  void pollOnce();

  // Hears of every change of the state, the address or the failure reason,
  // with the snapshot taken just after it, on the thread that made it and
  // never while mu is held. Calls come one at a time and in the order of
  // their snapshots; once setObserver returns, no call to an earlier
  // observer is still running. An observer must not call setObserver.
  using Observer = std::function<void(const vpn::Snapshot&)>;
  void setObserver(Observer observer);
  void notify();

  // Hears that what a snapshot reports has changed: everything the observer
  // hears of and also the link's figures at each tick of a live session.
  // Called on the thread that made the change, never while mu is held, one
  // call at a time; once setChangeHook returns, no call to an earlier hook
  // is still running. It only carries the news: the listener reads the
  // snapshot itself when it wants it.
  void setChangeHook(std::function<void()> hook);
  void changed();

  // What the link monitor needs for its probes, copied out under mu.
  struct linkView {
    State state = State::kDisconnected;
    bool reconnecting = false;
    std::string server;
    std::shared_ptr<process::Child> session;
  };
  linkView linkRead();
  // Stores what the link monitor found for `session`, unless that session
  // has ended or another one has started since the read: an address (the
  // first one makes the session "connected"; an empty one changes nothing),
  // a counter sample, and a latency when it is above 0.
  void linkApply(const std::shared_ptr<process::Child>& session, std::string address,
                 const std::optional<counters>& sample, double latency);

 private:
  friend struct ManagerTestAccess;

  Manager() = default;

  // Every change of `state` goes through here, with mu held; a move that
  // allowedMove refuses leaves the state as it is and answers false.
  bool setState(State next);
  // The moves with the fields that go with them, with mu held.
  void startSession(const Options& opts, std::shared_ptr<process::Child> child, Fd input);
  void endSession(std::string failure, std::string_view code);
  // Drops the link monitor's figures: a session starts and ends without them.
  void clearLink();

  void stopMonitor();

  // Every field below is guarded by mu.
  std::mutex mu;
  State state = State::kDisconnected;
  std::string errMsg;
  std::string errCode;  // errMsg's code (reason.h)
  std::string server;
  std::string user;
  std::string ip;
  TimePoint since;
  std::shared_ptr<process::Child> cmd;
  std::optional<Fd> stdinW;
  bool stopReq = false;
  counters prev;
  throughput tput;
  double latMs = 0;
  // The connected session is re-making its connection to the server;
  // cleared with the other live figures.
  bool reconnecting = false;

  // The current or last session's output; it has a lock of its own, taken
  // after mu when both are held.
  std::shared_ptr<sessionLog> log = std::make_shared<sessionLog>();

  // The wait task of the latest session; joined by the next Connect and by
  // Shutdown (guarded by mu).
  std::thread waiter_;
  bool closed_ = false;  // Shutdown has begun (guarded by mu)
  // A Connect has claimed the session and is starting its child without
  // holding mu; startDone_ hears when it has finished (guarded by mu).
  bool starting_ = false;
  // Disconnect was asked while starting_ (guarded by mu).
  bool stopEarly_ = false;
  std::condition_variable startDone_;
  // The monitor lives on its loop and is owned by the loop's handlers.
  boost::asio::io_context* loop_ = nullptr;
  std::weak_ptr<monitor> monitor_;

  polkitPlaces polkit_ = systemPolkit();

  std::mutex observerMu;  // before mu; held while the observer runs
  Observer observer;
  std::mutex hookMu;  // before mu; held while the change hook runs
  std::function<void()> changeHook;
};

// Declared before the lock of a transition, so that the observer hears of
// it once mu has been released: set changed when something it reports did.
// figures is set when only the link's figures moved: the change hook hears
// of it, the observer does not.
struct pendingNotice {
  Manager& m;
  bool changed = false;
  bool figures = false;
  ~pendingNotice() {
    if (changed)
      m.notify();
    else if (figures)
      m.changed();
  }
};

}  // namespace vesk::vpn
