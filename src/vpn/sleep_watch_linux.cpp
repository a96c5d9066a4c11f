// logind's sleep signal through sd-bus, driven by the client's event loop:
// the bus connection's descriptor is waited on with Asio and the bus is
// processed on the loop's thread, so nothing here has a thread of its own.
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "vpn/sd_bus_linux.h"
#include "vpn/sleep_watch.h"

namespace vesk::vpn {

namespace asio = boost::asio;

struct sleepWatch::impl : std::enable_shared_from_this<sleepWatch::impl> {
  impl(asio::io_context& loop, const sdBus& api) : sd(api), fd(loop), timer(loop) {}
  ~impl() {
    if (slot) sd.slot_unref(slot);
    if (bus) sd.flush_close_unref(bus);
  }

  const sdBus& sd;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  asio::posix::stream_descriptor fd;
  asio::steady_timer timer;
  std::function<void()> onResume;
  bool closed = false;
  bool waitingRead = false, waitingWrite = false;

  static int onSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<impl*>(data);
    int sleeping = 0;
    if (self->sd.message_read(m, "b", &sleeping) < 0) return 0;
    if (!sleeping && !self->closed && self->onResume) self->onResume();
    return 0;
  }

  bool open() {
    if (sd.open_system(&bus) < 0) return false;
    // Asynchronous: the loop never waits for the bus.
    if (sd.match_signal_async(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep", onSignal, nullptr,
                                  this) < 0)
      return false;
    int raw = sd.get_fd(bus);
    if (raw < 0) return false;
    boost::system::error_code ec;
    // The descriptor stays the bus's own: released, never closed, at the end.
    fd.assign(raw, ec);
    return !ec;
  }

  // Processes what the bus has, then waits for what it asks for next.
  void pump() {
    if (closed) return;
    int r;
    while ((r = sd.process(bus, nullptr)) > 0)
      if (closed) return;
    if (r < 0) return stop();  // the bus went away: the tick stays
    arm();
  }

  void arm() {
    int events = sd.get_events(bus);
    if (events < 0) return stop();
    auto self = shared_from_this();
    if ((events & POLLIN) && !waitingRead) {
      waitingRead = true;
      fd.async_wait(asio::posix::stream_descriptor::wait_read, [self](const boost::system::error_code& ec) {
        self->waitingRead = false;
        if (!ec) self->pump();
      });
    }
    if ((events & POLLOUT) && !waitingWrite) {
      waitingWrite = true;
      fd.async_wait(asio::posix::stream_descriptor::wait_write, [self](const boost::system::error_code& ec) {
        self->waitingWrite = false;
        if (!ec) self->pump();
      });
    }
    // A call's deadline (the match's own), when the bus keeps one.
    uint64_t usec = 0;
    if (sd.get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
      timer.expires_after(std::chrono::microseconds(usec > nowUsec ? usec - nowUsec : 0));
      timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->pump();
      });
    }
  }

  void stop() {
    closed = true;
    onResume = nullptr;
    timer.cancel();
    boost::system::error_code ignored;
    fd.cancel(ignored);
    (void)fd.release();
  }
};

sleepWatch::~sleepWatch() { close(); }

bool sleepWatch::open(asio::io_context& loop, std::function<void()> onResume) {
  close();
  const sdBus* api = sdBus::get();
  if (!api) return false;
  auto p = std::make_shared<impl>(loop, *api);
  p->onResume = std::move(onResume);
  if (!p->open()) return false;
  impl_ = p;
  impl_->pump();
  return true;
}

void sleepWatch::close() {
  if (!impl_) return;
  impl_->stop();
  impl_.reset();
}

}  // namespace vesk::vpn
