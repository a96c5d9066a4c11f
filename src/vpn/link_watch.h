// Change notices for the tunnel interface, straight from the kernel: on
// Linux a netlink route socket on the loop (addresses and links coming and
// going). On macOS there are none and the tick alone finds the address.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vesk::vpn {

class linkWatch {
 public:
  linkWatch() = default;
  ~linkWatch();
  linkWatch(const linkWatch&) = delete;
  linkWatch& operator=(const linkWatch&) = delete;

  // On the loop's thread: from now on onChange runs on the loop after the
  // kernel reports a change of iface's addresses or link (or after notices
  // were lost). A watch that cannot be opened stays silent.
  void open(boost::asio::io_context& loop, const std::string& iface, std::function<void()> onChange);
  // On the loop's thread; onChange is not called after it.
  void close();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vesk::vpn
