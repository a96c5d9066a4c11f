// The link monitor on the client's event loop: the 1-second tick that
// keeps the live figures, the link events that turn "connecting" into
// "connected" the moment the tunnel gets its address, and the latency
// probe. The cycle's steps are those of stats.h. It also hears when the
// path to the server may have broken — the uplink changed, or the machine
// woke from sleep — and then asks the session to reconnect at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <functional>

#include "vpn/link_watch.h"
#include "vpn/manager.h"
#include "vpn/ping.h"
#include "vpn/sleep_watch.h"
#include "vpn/stats.h"

namespace vesk::vpn {

struct monitorConfig {
  // The tick; tests make it long to show what the link events do alone.
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
  // The latency fallback's program.
  std::string pingProgram = "ping";
  // Listen for logind's wake-up signal on the system bus.
  bool sleepSignal = true;
  // The interface probes; tests hand in their own.
  std::optional<linkProbes> probes = std::nullopt;
};

// Reconnect requests are at least this far apart; one asked for sooner is
// made when the gap has passed (a link that comes back, then its route).
inline constexpr std::chrono::seconds kReconnectGap{2};
// How long a burst of uplink notices is given to settle before the request;
// a wake-up is one event and asks at once.
inline constexpr std::chrono::milliseconds kReconnectSettle{250};
// A jump of the boot clock against the monotonic one, between two ticks,
// beyond this much is taken for a sleep.
inline constexpr std::chrono::seconds kSleepJump{3};

// Lives on the loop and is owned by its own pending handlers; the Manager
// only holds a weak reference and the record it serves is held weakly too,
// so neither keeps the other alive.
class monitor : public std::enable_shared_from_this<monitor> {
 public:
  monitor(boost::asio::io_context& loop, std::weak_ptr<Manager> m, const monitorConfig& cfg);

  // On the loop's thread.
  void start();
  void stop();

 private:
  void arm();
  void cycle();
  void probed(cycleStart c);
  void finish(const cycleStart& c, double latency);
  // Runs fn on the probe thread: the interface probes ask the kernel over
  // netlink, which waits for its routing lock while another process (the
  // tunnel's own set-up, say) changes links or routes. The loop answers
  // the status meanwhile.
  // The probe holds the monitor while it runs; fn (which holds it too) is
  // posted to the loop, then the probe's own hold (holder) is dropped.
  void offLoop(std::function<void()> fn);
  void onLoop(std::function<void()> fn, std::shared_ptr<monitor>& holder);
  // The path to the server may have broken: asks for a reconnect once the
  // change has settled and kReconnectGap has passed since the last one.
  void heal(const char* why, std::chrono::milliseconds settle);
  void ask(const char* why);
  // Whether the machine slept since the last call, by the clocks.
  bool slept();

  boost::asio::io_context& loop_;
  std::weak_ptr<Manager> m_;
  const monitorConfig cfg_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_;
  pinger ping_;
  linkWatch watch_;
  sleepWatch sleep_;
  bool sleepOpened_ = false;
  boost::asio::steady_timer askTimer_;
  std::optional<std::chrono::steady_clock::time_point> lastAsk_;
  bool askPending_ = false;
  std::chrono::nanoseconds sleptSoFar_{};
  bool stopped_ = false;
  const linkProbes probes_;
  // The probe thread, started when a session first needs it.
  struct probeThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~probeThread();
  };
  std::optional<probeThread> worker_;
};

}  // namespace vesk::vpn
