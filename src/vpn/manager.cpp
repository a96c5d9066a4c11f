/*
 * Holds the session's state and live figures behind mu and tells listeners when they move. State
 * changes pass setState(), which asks allowedMove(); startSession() and endSession() set the
 * fields that go with them, while linkApply() and heard() bring in later news and drop it if their
 * child is no longer the current one. Notices go out after mu is released, because notify() takes
 * observerMu first and then mu through Snapshot().
 */
#include "vpn/manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "base/json.h"
#include "vpn/monitor.h"
#include "vpn/stats.h"
#include "vpn/tail.h"

namespace vesk::vpn {

std::string_view stateText(State s) {
  switch (s) {
    case State::kDisconnected: return "disconnected";
    case State::kConnecting: return "connecting";
    case State::kConnected: return "connected";
    case State::kError: return "error";
  }
  return "disconnected";
}

// A move to the same state is refused too, which linkApply() relies on: it asks for kConnected at
// every address and only the first request succeeds.
bool allowedMove(State from, State to) {
  switch (to) {
    case State::kConnecting: return from == State::kDisconnected || from == State::kError;
    case State::kConnected: return from == State::kConnecting;
    case State::kDisconnected:
    case State::kError: return isLive(from);
  }
  return false;
}

void Snapshot::setTimes(const TimePoint& since, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  Since = duration_cast<seconds>(since.wall.time_since_epoch()).count();
  Uptime = duration_cast<seconds>(now - since.mono).count();
}

std::string Snapshot::toJSON() const {
  json::Writer w;
  w.beginObject()
      .key("state").string(stateText(State))
      .key("server").string(Server)
      .key("username").string(Username)
      .key("ip").string(IP)
      .key("error").string(Error)
      .key("errorCode").string(ErrorCode)
      .key("since").number(Since)
      .key("uptime").number(Uptime)
      .key("downBps").floating(DownBps)
      .key("upBps").floating(UpBps)
      .key("rxBytes").number(RxBytes)
      .key("txBytes").number(TxBytes)
      .key("latencyMs").floating(LatencyMs)
      .key("reconnecting").boolean(Reconnecting)
      .endObject();
  return w.take();
}

std::shared_ptr<Manager> Manager::NewWithoutMonitor() {
  return std::shared_ptr<Manager>(new Manager());
}

std::shared_ptr<Manager> Manager::New(boost::asio::io_context& loop) { return New(loop, monitorConfig{}); }

std::shared_ptr<Manager> Manager::New(boost::asio::io_context& loop, const monitorConfig& cfg) {
  auto m = NewWithoutMonitor();
  auto mon = std::make_shared<monitor>(loop, m, cfg);
  m->loop_ = &loop;
  m->monitor_ = mon;
  // The posted handler owns the monitor until start() has run; the record keeps only a weak
  // pointer, so without the handler the monitor would be destroyed on return.
  boost::asio::post(loop, [mon] { mon->start(); });
  return m;
}

bool Manager::setState(State next) {
  if (!allowedMove(state, next)) return false;
  state = next;
  return true;
}

void Manager::startSession(const Options& opts, std::shared_ptr<process::Child> child, Fd input) {
  // A refused start changes no field; this call's hold on child and input ends with the
  // parameters.
  if (!setState(State::kConnecting)) return;
  errMsg.clear();
  errCode.clear();
  server = opts.Server;
  user = opts.Username;
  cmd = std::move(child);
  stdinW = std::move(input);
  stopReq = false;
  clearLink();
}

void Manager::endSession(std::string failure, std::string_view code) {
  // stopReq decides the outcome: a requested stop ends as disconnected with no error, whatever
  // failure says. From an idle state both moves are refused, so a second call keeps the first
  // result.
  if (!setState(stopReq ? State::kDisconnected : State::kError)) return;
  errMsg = stopReq ? std::string() : std::move(failure);
  errCode = stopReq ? std::string() : std::string(code);
  stdinW.reset();
  cmd.reset();
  clearLink();
}

void Manager::clearLink() {
  ip.clear();
  since = TimePoint{};
  prev = counters{};
  tput = throughput{};
  latMs = 0;
  reconnecting = false;
}

Manager::linkView Manager::linkRead() {
  std::lock_guard lk(mu);
  return {state, reconnecting, server, cmd};
}

void Manager::linkApply(const std::shared_ptr<process::Child>& session, std::string address,
                        const std::optional<counters>& sample, double latency) {
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  // The results belong to the session that was read: if it ended while the
  // probes ran, or ended and a new one started, they are dropped.
  if (!isLive(state) || cmd != session) return;
  if (!address.empty()) {
    if (setState(State::kConnected)) {
      // Runs only for the move from connecting, so a later change of address keeps the start time.
      since = TimePoint::now();
      notice.changed = true;
    }
    if (ip != address) notice.changed = true;
    ip = std::move(address);
  }
  if (sample) {
    // The rate needs the previous sample, so prev is replaced only afterwards; a tick without a
    // sample leaves both as they were.
    tput = rate(prev, *sample);
    prev = *sample;
  }
  if (latency > 0) latMs = latency;
  // A live session's snapshot moves at every tick (its time, at least).
  notice.figures = true;
}

void Manager::heard(const std::shared_ptr<process::Child>& session, sessionWord word) {
  pendingNotice notice{*this};
  std::lock_guard lk(mu);
  if (state != State::kConnected || cmd != session) return;
  const bool next = word == sessionWord::lost;
  if (reconnecting == next) return;
  reconnecting = next;
  notice.changed = true;
}

void Manager::stopMonitor() {
  auto mon = monitor_.lock();
  if (!mon) return;
  // The monitor's objects belong to the loop's thread: stopped there while
  // the loop runs, here once it has stopped (nothing else touches them).
  if (loop_->stopped() || loop_->get_executor().running_in_this_thread()) {
    mon->stop();
    return;
  }
  std::promise<void> done;
  // done is captured by reference, which holds because this thread waits below until the loop has
  // set it. The wait must not happen on the loop's own thread, as the handler could then never
  // run; the branch above covers that case.
  boost::asio::post(*loop_, [mon, &done] {
    mon->stop();
    done.set_value();
  });
  done.get_future().wait();
}

Snapshot Manager::Snapshot() {
  std::lock_guard lk(mu);
  vpn::Snapshot s;
  s.State = state;
  s.Server = server;
  s.Username = user;
  s.IP = ip;
  s.Error = errMsg;
  s.ErrorCode = errCode;
  s.DownBps = tput.downBps;
  s.UpBps = tput.upBps;
  s.RxBytes = tput.rxBytes;
  s.TxBytes = tput.txBytes;
  s.LatencyMs = latMs;
  if (reconnecting) {
    // Nothing passes while the connection is re-made: no rate, and the
    // last latency belongs to the connection that was lost.
    s.Reconnecting = true;
    s.DownBps = s.UpBps = 0;
    s.LatencyMs = 0;
  }
  // An unset start leaves Since and Uptime at 0 instead of counting from the clocks' zero.
  if (since.set) s.setTimes(since, std::chrono::steady_clock::now());
  return s;
}

void Manager::setObserver(Observer o) {
  std::lock_guard lk(observerMu);
  observer = std::move(o);
}

void Manager::notify() {
  {
    // The snapshot is taken under observerMu, so a later change can never
    // reach the observer before an earlier one.
    std::lock_guard lk(observerMu);
    // Snapshot() locks mu, so a caller that still holds mu would deadlock here.
    if (observer) observer(Snapshot());
  }
  changed();
}

void Manager::setChangeHook(std::function<void()> hook) {
  std::lock_guard lk(hookMu);
  changeHook = std::move(hook);
}

void Manager::changed() {
  std::lock_guard lk(hookMu);
  // Runs under hookMu, so a hook that calls setChangeHook() would lock the same mutex twice.
  if (changeHook) changeHook();
}

}  // namespace vesk::vpn
