// Word of the machine waking from sleep: on Linux, logind's
// PrepareForSleep(false) on the system bus (DBUS_SYSTEM_BUS_ADDRESS names
// another bus), read with sd-bus on the client's event loop. Without a
// reachable bus the watch stays silent and the link monitor's tick notices
// the jump of the boot clock instead.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace vesk::vpn {

class sleepWatch {
 public:
  sleepWatch() = default;
  ~sleepWatch();
  sleepWatch(const sleepWatch&) = delete;
  sleepWatch& operator=(const sleepWatch&) = delete;

  // On the loop's thread: from now on onResume runs on the loop each time
  // the machine has woken. False when no system bus could be reached.
  bool open(boost::asio::io_context& loop, std::function<void()> onResume);
  // On the loop's thread; onResume is not called after it.
  void close();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vesk::vpn
