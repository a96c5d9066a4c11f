#include "vpn/monitor.h"

#include <boost/asio/post.hpp>

#include "vpn/link.h"

namespace vesk::vpn {

monitor::monitor(boost::asio::io_context& loop, std::weak_ptr<Manager> m, const monitorConfig& cfg)
    : loop_(loop), m_(std::move(m)), cfg_(cfg), timer_(loop), ping_(loop, cfg.pingProgram) {}

void monitor::start() {
  watch_.open(loop_, std::string(kTunInterface), [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->stopped_) return;
    if (auto m = self->m_.lock()) linkCheck(*m, vpn::ifaceIP);
  });
  next_ = std::chrono::steady_clock::now() + cfg_.period;
  arm();
}

void monitor::stop() {
  stopped_ = true;
  timer_.cancel();
  watch_.close();
  ping_.stop();
}

void monitor::arm() {
  timer_.expires_at(next_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped_) return;
    self->next_ += self->cfg_.period;
    self->cycle();
  });
}

void monitor::cycle() {
  auto m = m_.lock();
  if (!m) return;
  cycleStart c = beginCycle(*m, linkProbes::system());
  if (!c.wantsLatency()) return finish(c, 0);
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
