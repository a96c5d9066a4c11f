#include "vpn/monitor.h"

#include <time.h>

#include <boost/asio/post.hpp>

#include "vpn/link.h"

namespace vesk::vpn {

monitor::monitor(boost::asio::io_context& loop, std::weak_ptr<Manager> m, const monitorConfig& cfg)
    : loop_(loop),
      m_(std::move(m)),
      cfg_(cfg),
      timer_(loop),
      ping_(loop, cfg.pingProgram),
      askTimer_(loop),
      probes_(cfg.probes ? *cfg.probes : linkProbes::system()) {}

void monitor::start() {
  watch_.open(
      loop_, std::string(kTunInterface),
      [w = weak_from_this()] {
        auto self = w.lock();
        if (!self || self->stopped_) return;
        auto m = self->m_.lock();
        if (!m) return;
        Manager::linkView v = m->linkRead();
        if (!isLive(v.state)) return;
        self->offLoop([self, session = std::move(v.session)]() mutable {
          std::string address = self->probes_.ifaceIP(std::string(kTunInterface));
          self->onLoop([self, session, address = std::move(address)]() mutable {
            if (self->stopped_) return;
            // Taken under the cycle's rules: the session read must still be
            // the live one.
            if (auto m = self->m_.lock()) m->linkApply(session, std::move(address), std::nullopt, 0);
          }, self);
        });
      },
      [w = weak_from_this()] {
        if (auto self = w.lock(); self && !self->stopped_) self->heal("the network changed", kReconnectSettle);
      });
  (void)slept();
  next_ = std::chrono::steady_clock::now() + cfg_.period;
  arm();
}

void monitor::stop() {
  stopped_ = true;
  timer_.cancel();
  askTimer_.cancel();
  watch_.close();
  sleep_.close();
  ping_.stop();
  // Probes not yet begun are dropped; one under way is a short kernel
  // call, awaited.
  worker_.reset();
}

monitor::probeThread::~probeThread() {
  work.reset();
  io.stop();
  thread.join();
}

void monitor::offLoop(std::function<void()> fn) {
  if (!worker_) worker_.emplace();
  boost::asio::post(worker_->io, std::move(fn));
}

void monitor::onLoop(std::function<void()> fn, std::shared_ptr<monitor>& holder) {
  // The probe's hold on the monitor passes to the loop with its answer:
  // the monitor, which joins the probe thread, never ends on that thread.
  boost::asio::post(loop_, std::move(fn));
  holder.reset();
}

void monitor::arm() {
  timer_.expires_at(next_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->next_ += self->cfg_.period;
    self->cycle();
  });
}

bool monitor::slept() {
  // The boot clock runs on through a sleep; the monotonic one stops.
  auto read = [](clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
#ifdef CLOCK_BOOTTIME
  std::chrono::nanoseconds gap = read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC);
#else
  std::chrono::nanoseconds gap{};
#endif
  bool jumped = gap - sleptSoFar_ > kSleepJump;
  sleptSoFar_ = gap;
  return jumped;
}

void monitor::heal(const char* why, std::chrono::milliseconds settle) {
  // A change of the uplink comes as a burst of notices (a link, its
  // address, its route): the request waits for the burst to settle, and
  // for the gap since the last one.
  if (askPending_) return;
  auto at = std::chrono::steady_clock::now() + settle;
  if (lastAsk_ && *lastAsk_ + kReconnectGap > at) at = *lastAsk_ + kReconnectGap;
  askPending_ = true;
  askTimer_.expires_at(at);
  askTimer_.async_wait([self = shared_from_this(), why](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->askPending_ = false;
    self->ask(why);
  });
}

void monitor::ask(const char* why) {
  auto m = m_.lock();
  if (m && m->RequestReconnect(why)) lastAsk_ = std::chrono::steady_clock::now();
}

void monitor::cycle() {
  auto m = m_.lock();
  if (!m) return;
  // Where the bus gave no word of a wake-up, the clocks still tell.
  if (slept()) heal("the machine woke from sleep", {});
  cycleStart c = readCycle(*m);
  // The bus is first needed by a session, not by a client at rest.
  if (c.active && cfg_.sleepSignal && !sleepOpened_) {
    sleepOpened_ = true;
    sleep_.open(loop_, [w = weak_from_this()] {
      if (auto self = w.lock(); self && !self->stopped_) self->heal("the machine woke from sleep", {});
    });
  }
  if (!c.active) {
    ping_.rest();
    return finish(c, 0);
  }
  offLoop([self = shared_from_this(), c = std::move(c)]() mutable {
    probeCycle(c, self->probes_);
    self->onLoop([self, c = std::move(c)]() mutable {
      // A stopped monitor ticks no more.
      if (!self->stopped_) self->probed(std::move(c));
    }, self);
  });
}

void monitor::probed(cycleStart c) {
  if (!c.wantsLatency()) {
    ping_.rest();
    return finish(c, 0);
  }
  // The cycle ends when the probe answers, within its deadline; the next
  // one waits for that.
  ping_.probe(c.server, [self = shared_from_this(), c](double ms) {
    if (!self->stopped_) self->finish(c, ms);
  });
}

void monitor::finish(const cycleStart& c, double latency) {
  if (auto m = m_.lock()) finishCycle(*m, c, latency);
  // Ticks that fell due while the probe ran are not queued up.
  auto plan = afterCycle(next_, std::chrono::steady_clock::now(), cfg_.period);
  next_ = plan.next;
  if (plan.immediate) {
    boost::asio::post(loop_, [self = shared_from_this()] {
      if (!self->stopped_) self->cycle();
    });
    return;
  }
  arm();
}

}  // namespace vesk::vpn
