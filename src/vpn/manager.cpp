#include "vpn/manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "base/json.h"
#include "vpn/monitor.h"

namespace vesk::vpn {

std::string Snapshot::toJSON() const {
  json::Writer w;
  w.beginObject()
      .key("state").string(State)
      .key("server").string(Server)
      .key("username").string(Username)
      .key("ip").string(IP)
      .key("error").string(Error)
      .key("since").number(Since)
      .key("uptime").number(Uptime)
      .key("downBps").floating(DownBps)
      .key("upBps").floating(UpBps)
      .key("rxBytes").number(RxBytes)
      .key("txBytes").number(TxBytes)
      .key("latencyMs").floating(LatencyMs)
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
  boost::asio::post(loop, [mon] { mon->start(); });
  return m;
}

void Manager::setState(const State& next) { state = next; }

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
  s.DownBps = tput.downBps;
  s.UpBps = tput.upBps;
  s.RxBytes = tput.rxBytes;
  s.TxBytes = tput.txBytes;
  s.LatencyMs = latMs;
  if (since.set) {
    using namespace std::chrono;
    s.Since = duration_cast<seconds>(since.wall.time_since_epoch()).count();
    s.Uptime = duration_cast<seconds>(steady_clock::now() - since.mono).count();
  }
  return s;
}

void Manager::setObserver(Observer o) {
  std::lock_guard lk(observerMu);
  observer = std::move(o);
}

void Manager::notify() {
  // The snapshot is taken under observerMu, so a later change can never
  // reach the observer before an earlier one.
  std::lock_guard lk(observerMu);
  if (observer) observer(Snapshot());
}

}  // namespace vesk::vpn
